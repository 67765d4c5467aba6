// Two calls as a front end writes them, typed by the client generated from the description.
import type { components, paths } from "./api";

type Json<T> = T extends { content: { "application/json": infer B } } ? B : never;

type CreateInvoice = Json<paths["/api/invoices"]["post"]["requestBody"]>;
type Invoice = components["schemas"]["Invoice"];

export async function createInvoice(base: string, token: string, body: CreateInvoice): Promise<Invoice> {
  const r = await fetch(`${base}/api/invoices`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (r.status !== 201) throw new Error(((await r.json()) as components["schemas"]["Error"]).error);
  return (await r.json()) as Invoice;
}
