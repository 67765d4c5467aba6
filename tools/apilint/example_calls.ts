// Two calls as a front end writes them, typed by the client generated from the description
// (api.d.ts). The lines marked @ts-expect-error must not compile: tsc fails on any of them
// that does, so the description keeps its required members and closed sets.
import type { components, paths } from "./api";

type JsonBody<Op> = Op extends { requestBody?: { content: { "application/json": infer B } } }
  ? B
  : never;
type CreateInvoice = JsonBody<paths["/api/invoices"]["post"]>;
type StatusChange = JsonBody<paths["/api/invoices/{invoiceId}/status"]["patch"]>;
type Invoice = components["schemas"]["Invoice"];
type InvoiceItem = components["schemas"]["InvoiceItem"];

async function call<T>(base: string, token: string, method: string, path: string, body: unknown) {
  const r = await fetch(base + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(((await r.json()) as components["schemas"]["Error"]).error);
  return (await r.json()) as T;
}

export async function billCase(base: string, token: string, caseId: string): Promise<number> {
  const draft: CreateInvoice = {
    case_id: caseId,
    client_name: "Muster GmbH",
    items: [{ description: "Klageschrift", amount: 1200 }],
    tax_rate: 19,
  };
  const invoice = await call<Invoice>(base, token, "POST", "/api/invoices", draft);
  // The items are typed, not unknown.
  const lines: InvoiceItem[] = invoice.items ?? [];
  const sent: StatusChange = { status: "sent" };
  const after = await call<Invoice>(base, token, "PATCH", `/api/invoices/${invoice.id}/status`, sent);
  const status: "draft" | "sent" | "paid" | "cancelled" = after.status;
  return status === "sent" ? lines.length : 0;
}

export function mustNotCompile(caseId: string) {
  // @ts-expect-error a body without its required members
  const empty: CreateInvoice = {};
  // @ts-expect-error a status outside the closed set
  const misspelt: StatusChange = { status: "payd" };
  // @ts-expect-error client_name is a text
  const wrong: CreateInvoice = { case_id: caseId, client_name: 42 };
  return [empty, misspelt, wrong];
}
