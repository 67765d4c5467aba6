#include "services/invoice_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "core/clock.hpp"
#include "db/record.hpp"
#include "models/time_entry.hpp"
#include "services/references.hpp"
#include "services/tenant_lock.hpp"
#include "services/versions.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::Invoice;

const db::Query kGetInvoice{
    "get_invoice", db::Select<Invoice>("FROM invoices WHERE tenant_id = $1 AND id = $2 AND " +
                                       db::CaseVisible("invoices.case_id", 3))};
// The row a change starts from, locked until the change commits, so that the draft check and
// the allowed transition hold for the write.
const db::Query kLockInvoice{
    "lock_invoice", db::Select<Invoice>("FROM invoices WHERE tenant_id = $1 AND id = $2 AND " +
                                        db::CaseVisible("invoices.case_id", 3) + " FOR UPDATE")};
const db::Query kNextSequence{
    "next_invoice_sequence",
    "SELECT COUNT(*) + 1 FROM invoices WHERE tenant_id = $1 AND invoice_number LIKE $2"};
const db::Query kInsertInvoice{
    "insert_invoice",
    db::InsertIntoWhere<Invoice>(
        "invoices", db::CaseVisible(db::FieldPlaceholder<Invoice>("case_id") + "::uuid",
                                    std::tuple_size_v<decltype(Invoice::Fields())> + 1)) +
        db::Returning<Invoice>()};
const db::Query kUpdateInvoice{
    "update_invoice",
    "UPDATE invoices SET " +
        db::SetList({"client_name", "client_address", "items", "subtotal", "tax_rate", "tax_amount",
                     "total", "issued_at", "due_at", "notes", "updated_at", "client_street",
                     "client_postal_code", "client_city", "client_country", "client_email",
                     "buyer_reference", "vat_category", "vat_exemption_reason"},
                    3) +
        " WHERE tenant_id = $1 AND id = $2"
        " AND ($22::timestamptz[] IS NULL OR updated_at = ANY($22::timestamptz[]))" +
        db::Returning<Invoice>()};
const db::Query kUpdateStatus{
    "update_invoice_status",
    "UPDATE invoices SET status = $3, paid_at = COALESCE($4, paid_at), "
    "updated_at = $5 WHERE tenant_id = $1 AND id = $2 "
    "AND ($6::timestamptz[] IS NULL OR updated_at = ANY($6::timestamptz[]))" +
        db::Returning<Invoice>()};
// A cancelled invoice bills nothing: its entries become billable again.
const db::Query kReleaseEntries{
    "release_time_entries",
    "UPDATE time_entries SET billed = false, invoice_id = NULL, updated_at = $3 "
    "WHERE tenant_id = $1 AND invoice_id = $2"};

const core::Decimal kDefaultTaxRate = core::Decimal::Units(19);

// The year of the clock's date in the server's zone.
int LocalYear() {
  std::time_t t = std::chrono::system_clock::to_time_t(core::DefaultClock().Now());
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_year + 1900;
}

// The stored form of an item list.
core::Result<core::json::Raw> ItemsJson(const std::vector<models::InvoiceItem>& items) {
  auto text = core::json::Encode(items);
  if (!text) return core::Fail(ErrorKind::kInvalid, "items cannot be encoded");
  return core::json::Raw{std::move(*text)};
}

core::Error AmountsOutOfRange() {
  return core::Error(ErrorKind::kInvalid, "amounts exceed the supported range");
}

// The ids in their first order, each once.
std::vector<core::Uuid> Distinct(const std::vector<core::Uuid>& ids) {
  std::vector<core::Uuid> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : ids) {
    if (seen.insert(id.ToString()).second) out.push_back(id);
  }
  return out;
}

// Marks the entries billed on invoice, each only while it is an unbilled entry of the
// invoice's tenant and case; the first id that is not gives a refusal.
core::Status MarkBilled(db::Tx& tx, const Invoice& invoice, const std::vector<core::Uuid>& ids) {
  if (ids.empty()) return {};
  db::Params values;
  for (const auto& id : ids) values.push_back(db::ToParam(id));
  db::Builder q("bill_time_entries", "UPDATE time_entries SET billed = true");
  q.Bind(", invoice_id = ", db::ToParam(invoice.id))
      .Bind(", updated_at = ", db::ToParam(invoice.created_at))
      .Bind(" WHERE tenant_id = ", db::ToParam(invoice.tenant_id))
      .Bind(" AND case_id = ", db::ToParam(invoice.case_id))
      .Add(" AND NOT billed AND id IN (")
      .BindList(std::move(values))
      .Add(") RETURNING id::text");
  auto rows = db::Run(tx, q);
  if (!rows) return core::Fail(rows.error().Wrap("mark time entries billed"));
  std::set<std::string, std::less<>> marked;
  for (int i = 0; i < rows->size(); ++i) marked.emplace(rows->Text(i, 0));
  for (const auto& id : ids) {
    std::string text = id.ToString();
    if (!marked.contains(text)) {
      return core::Fail(ErrorKind::kInvalid, "time entry " + text + " not found or already billed");
    }
  }
  return {};
}

// German amount text: "5.000,00".
std::string Euro(core::Decimal d) {
  std::string plain = core::FormatDecimalFixed(d);
  std::string units = plain.substr(0, plain.size() - 3);
  std::string out;
  const std::size_t digits_from = units.starts_with('-') ? 1 : 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > digits_from && (units.size() - i) % 3 == 0) out += '.';
    out += units[i];
  }
  return out + "," + plain.substr(plain.size() - 2);
}

// "1,3": a rate as German text.
std::string RateText(core::Decimal d) {
  std::string out = core::FormatDecimal(d);
  if (auto dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
  return out;
}

// The lines of a fee calculation as invoice items, in its order: fees, credit, expenses.
std::vector<models::InvoiceItem> FeeItems(const models::FeeCalculation& calc) {
  std::vector<models::InvoiceItem> out;
  const std::string of_value = ", Gegenstandswert " + Euro(calc.value) + " €";
  auto add = [&](const models::FeeLine& line, std::string description) {
    models::InvoiceItem item;
    item.description = std::move(description);
    item.vv = line.vv;
    item.rate = line.rate;
    item.amount = line.amount;
    out.push_back(std::move(item));
  };
  for (const auto& line : calc.fees) {
    std::string text = line.rate ? RateText(*line.rate) + " " + line.name : line.name;
    text += ", Nr. " + line.vv + " VV RVG";
    if (line.applies_to) text += " zu Nr. " + *line.applies_to;
    add(line, text + of_value);
  }
  if (calc.credit) {
    std::string text = "abzüglich " + calc.credit->name;
    if (calc.credit->rate) text += " (" + RateText(*calc.credit->rate) + ")";
    add(*calc.credit, text + ", " + calc.credit->vv + " VV RVG" + of_value);
  }
  for (const auto& line : calc.expenses) {
    add(line, line.name + ", Nr. " + line.vv + " VV RVG");
  }
  return out;
}

// The unbilled entries of the invoice's case among ids, locked until the invoice commits.
core::Result<std::vector<models::TimeEntry>> UnbilledEntries(db::Tx& tx, const Invoice& invoice,
                                                             const std::vector<core::Uuid>& ids,
                                                             const db::Param& viewer) {
  if (ids.empty()) return std::vector<models::TimeEntry>();
  db::Params values;
  for (const auto& id : ids) values.push_back(db::ToParam(id));
  db::Builder q("invoice_time_entries", db::Select<models::TimeEntry>("FROM time_entries"));
  q.Bind(" WHERE tenant_id = ", db::ToParam(invoice.tenant_id))
      .Bind(" AND case_id = ", db::ToParam(invoice.case_id))
      .Add(" AND NOT billed AND id IN (")
      .BindList(std::move(values))
      .Add(")")
      .Wall("time_entries.case_id", viewer)
      .Add(" FOR UPDATE");
  auto rows = db::QueryAll<models::TimeEntry>(tx, q);
  if (!rows) return core::Fail(rows.error().Wrap("read time entries"));
  return rows;
}

// The item of a time entry: its minutes at its rate, rounded to the cent; an entry that is
// not billable, or has no rate, is listed at 0.
models::InvoiceItem EntryItem(const models::TimeEntry& e) {
  models::InvoiceItem item;
  item.description = e.description;
  item.date = e.date;
  item.duration_minutes = e.duration_minutes;
  if (e.hourly_rate) item.hourly_rate = *e.hourly_rate;
  if (e.billable && e.hourly_rate) {
    item.amount = core::RoundedQuotient(
        static_cast<__int128>(e.duration_minutes) * e.hourly_rate->hundredths, 60);
  }
  item.time_entry_id = e.id.ToString();
  return item;
}

}  // namespace

std::optional<InvoiceAmounts> ComputeAmounts(const std::vector<models::InvoiceItem>& items,
                                             core::Decimal tax_rate) {
  InvoiceAmounts out;
  for (const auto& item : items) {
    auto sum = core::Add(out.subtotal, item.amount);
    if (!sum) return std::nullopt;
    out.subtotal = *sum;
  }
  out.tax_amount = core::PercentOf(out.subtotal, tax_rate);
  auto total = core::Add(out.subtotal, out.tax_amount);
  if (!total) return std::nullopt;
  out.total = *total;
  return out;
}

bool TransitionAllowed(models::InvoiceStatus from, models::InvoiceStatus to) {
  using enum models::InvoiceStatus;
  if (from == kDraft) return to == kSent || to == kCancelled;
  if (from == kSent) return to == kPaid || to == kCancelled;
  return false;
}

std::string InvoiceNumber(int year, long long sequence) {
  return fmt::format("RE-{}-{:03d}", year, sequence);
}

core::Result<std::vector<Invoice>> InvoiceService::List(const Ctx& ctx, const core::Uuid& tenant,
                                                        const std::optional<core::Uuid>& case_id,
                                                        const std::string& status) {
  db::Builder q("list_invoices", db::Select<Invoice>("FROM invoices"));
  q.Bind(" WHERE tenant_id = ", db::ToParam(tenant));
  if (case_id) q.Bind(" AND case_id = ", db::ToParam(*case_id));
  if (!status.empty()) {
    // A status outside the set matches no invoice.
    auto known = core::ParseEnum<models::InvoiceStatus>(status);
    if (!known) return std::vector<Invoice>();
    q.Bind(" AND status = ", db::ToParam(*known));
  }
  q.Wall("invoices.case_id", db::Viewer(ctx)).Add(" ORDER BY created_at DESC");
  auto list = db::QueryAll<Invoice>(*pool_, q);
  if (!list) return core::Fail(list.error().Wrap("list invoices"));
  return list;
}

core::Result<std::optional<Invoice>> InvoiceService::GetByID(const Ctx& ctx,
                                                             const core::Uuid& tenant,
                                                             const core::Uuid& id) {
  auto row = db::QueryOne<Invoice>(*pool_, kGetInvoice, tenant, id, db::Viewer(ctx));
  if (!row) return core::Fail(row.error().Wrap("get invoice"));
  return row;
}

core::Result<Invoice> InvoiceService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                             const core::Uuid& user,
                                             const models::CreateInvoiceInput& input) {
  if (!input.case_id) return core::Fail(ErrorKind::kInvalid, "create invoice: missing case id");
  Invoice inv;
  inv.id = core::Uuid::NewV4();
  inv.tenant_id = tenant;
  inv.case_id = *input.case_id;
  inv.client_name = input.client_name;
  inv.client_address = input.client_address;
  inv.tax_rate = input.tax_rate.value_or(kDefaultTaxRate);
  std::vector<models::InvoiceItem> items;
  if (input.fees) {
    auto calc = fees_->Calculate(*input.fees, "fees.");
    if (!calc) return core::Fail(calc.error());
    // The calculation's VAT is the invoice's: its rate, or none.
    const core::Decimal fee_tax =
        calc->vat ? calc->vat->percent.value_or(core::Decimal{}) : core::Decimal{};
    if (input.tax_rate && *input.tax_rate != fee_tax) {
      return core::Fail(ErrorKind::kInvalid, "tax_rate must be " + core::FormatDecimal(fee_tax) +
                                                 " as fees.vat says, or left out");
    }
    inv.tax_rate = fee_tax;
    items = FeeItems(*calc);
  }
  if (input.items) items.insert(items.end(), input.items->begin(), input.items->end());
  const std::vector<core::Uuid> entry_ids = Distinct(input.time_entry_ids);
  inv.items = core::json::Raw{"null"};
  inv.status = models::InvoiceStatus::kDraft;
  inv.issued_at = input.issued_at.value;
  inv.due_at = input.due_at.value;
  inv.notes = input.notes;
  inv.client_street = input.client_street;
  inv.client_postal_code = input.client_postal_code;
  inv.client_city = input.client_city;
  inv.client_country = input.client_country;
  inv.client_email = input.client_email;
  inv.buyer_reference = input.buyer_reference;
  inv.vat_category = input.vat_category;
  inv.vat_exemption_reason = input.vat_exemption_reason;
  inv.created_by = user;
  inv.created_at = db::Now();
  inv.updated_at = inv.created_at;

  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("begin tx"));
  // Numbers of one tenant are handed out one transaction at a time, so the count below
  // sees every earlier invoice and the sequence has neither gaps nor twins.
  if (auto locked = LockTenant(*tx, "invoice numbers", tenant); !locked) {
    return core::Fail(locked.error().Wrap("generate invoice number"));
  }
  const int year = LocalYear();
  auto rows = db::Run(*tx, kNextSequence, tenant, fmt::format("RE-{}-%", year));
  if (!rows) return core::Fail(rows.error().Wrap("generate invoice number"));
  auto sequence = db::ReadCount(*rows);
  if (!sequence) return core::Fail(sequence.error().Wrap("generate invoice number"));
  inv.invoice_number = InvoiceNumber(year, *sequence);

  auto entries = UnbilledEntries(*tx, inv, entry_ids, db::Viewer(ctx));
  if (!entries) return core::Fail(entries.error());
  // In the order the request lists them.
  std::map<std::string, const models::TimeEntry*, std::less<>> by_id;
  for (const auto& e : *entries) by_id.emplace(e.id.ToString(), &e);
  std::vector<const models::TimeEntry*> ordered;
  for (const auto& id : entry_ids) {
    if (auto found = by_id.find(id.ToString()); found != by_id.end()) {
      ordered.push_back(found->second);
    }
  }
  for (const auto* e : ordered) {
    // Rates in another currency would be added up as if they were euros.
    if (e->currency && *e->currency != "EUR") {
      return core::Fail(ErrorKind::kInvalid, "time entry " + e->id.ToString() +
                                                 " is billed at a rate in " + *e->currency +
                                                 "; invoices are in EUR");
    }
    if (!input.items) items.push_back(EntryItem(*e));
  }
  auto amounts = ComputeAmounts(items, inv.tax_rate);
  if (!amounts) return core::Fail(AmountsOutOfRange());
  inv.subtotal = amounts->subtotal;
  inv.tax_amount = amounts->tax_amount;
  inv.total = amounts->total;
  // An invoice made of nothing keeps no list, as before.
  if (input.items || !items.empty()) {
    auto stored_items = ItemsJson(items);
    if (!stored_items) return core::Fail(stored_items.error());
    inv.items = std::move(*stored_items);
  }

  db::Params params = db::FieldParams(inv);
  params.push_back(db::Viewer(ctx));
  auto stored = db::QueryOne<Invoice>(*tx, kInsertInvoice, params);
  if (!stored || !*stored) {
    std::optional<core::Error> cause;
    if (!stored) cause = stored.error();
    // Rolled back first: the check of the case runs on another connection.
    static_cast<void>(tx->Rollback());
    const auto to = {refs::Case(tenant, inv.case_id, db::Viewer(ctx))};
    return core::Fail(cause ? db::ReferenceError(*pool_, *cause, "create invoice", to)
                            : db::UnwrittenError(*pool_, "create invoice", to));
  }
  if (auto marked = MarkBilled(*tx, inv, entry_ids); !marked) {
    return core::Fail(marked.error());
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("commit"));
  audit_->Log(ctx, "create", "invoice", inv.id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<Invoice> InvoiceService::Update(const Ctx& ctx, const core::Uuid& tenant,
                                             const core::Uuid& id,
                                             const models::UpdateInvoiceInput& input) {
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("update invoice"));
  auto row = db::QueryOne<Invoice>(*tx, kLockInvoice, tenant, id, db::Viewer(ctx));
  if (!row) return core::Fail(row.error().Wrap("get invoice"));
  if (!*row) return core::Fail(ErrorKind::kNotFound, "invoice not found");
  const Invoice& before = **row;
  if (!VersionMatches(ctx, before.updated_at)) return VersionMismatch("update invoice");
  if (before.status != models::InvoiceStatus::kDraft) {
    return core::Fail(ErrorKind::kInvalid, "can only update draft invoices");
  }
  Invoice after = before;
  if (input.client_name) after.client_name = *input.client_name;
  if (input.client_address) after.client_address = input.client_address;
  if (input.issued_at.value) after.issued_at = input.issued_at.value;
  if (input.due_at.value) after.due_at = input.due_at.value;
  if (input.notes) after.notes = input.notes;
  if (input.tax_rate) after.tax_rate = *input.tax_rate;
  if (input.client_street) after.client_street = input.client_street;
  if (input.client_postal_code) after.client_postal_code = input.client_postal_code;
  if (input.client_city) after.client_city = input.client_city;
  if (input.client_country) after.client_country = input.client_country;
  if (input.client_email) after.client_email = input.client_email;
  if (input.buyer_reference) after.buyer_reference = input.buyer_reference;
  if (input.vat_category) after.vat_category = input.vat_category;
  if (input.vat_exemption_reason) after.vat_exemption_reason = input.vat_exemption_reason;
  if (input.items) {
    auto amounts = ComputeAmounts(*input.items, after.tax_rate);
    if (!amounts) return core::Fail(AmountsOutOfRange());
    auto items = ItemsJson(*input.items);
    if (!items) return core::Fail(items.error());
    after.items = std::move(*items);
    after.subtotal = amounts->subtotal;
    after.tax_amount = amounts->tax_amount;
    after.total = amounts->total;
  } else if (input.tax_rate) {
    // The stored subtotal at the new rate, so that the amounts still agree.
    after.tax_amount = core::PercentOf(after.subtotal, after.tax_rate);
    auto total = core::Add(after.subtotal, after.tax_amount);
    if (!total) return core::Fail(AmountsOutOfRange());
    after.total = *total;
  }
  auto stored = db::QueryOne<Invoice>(
      *tx, kUpdateInvoice, tenant, id, after.client_name, after.client_address, after.items,
      after.subtotal, after.tax_rate, after.tax_amount, after.total, after.issued_at, after.due_at,
      after.notes, db::Now(), after.client_street, after.client_postal_code, after.client_city,
      after.client_country, after.client_email, after.buyer_reference, after.vat_category,
      after.vat_exemption_reason, VersionsParam(ctx));
  if (!stored) return core::Fail(stored.error().Wrap("update invoice"));
  if (!*stored && Conditional(ctx)) return VersionMismatch("update invoice");
  if (!*stored) return core::Fail(db::RowVanishedError("update invoice"));
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("update invoice"));
  audit_->Log(ctx, "update", "invoice", id, AuditValue(before), AuditValue(**stored));
  return std::move(**stored);
}

core::Result<Invoice> InvoiceService::UpdateStatus(const Ctx& ctx, const core::Uuid& tenant,
                                                   const core::Uuid& id,
                                                   const std::string& status) {
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("update invoice status"));
  auto row = db::QueryOne<Invoice>(*tx, kLockInvoice, tenant, id, db::Viewer(ctx));
  if (!row) return core::Fail(row.error().Wrap("get invoice"));
  if (!*row) return core::Fail(ErrorKind::kNotFound, "invoice not found");
  const Invoice& before = **row;
  if (!VersionMatches(ctx, before.updated_at)) return VersionMismatch("update invoice status");
  // A text outside the set is a target no status allows.
  const auto to = core::ParseEnum<models::InvoiceStatus>(status);
  if (!to || !TransitionAllowed(before.status, *to)) {
    return core::Fail(ErrorKind::kInvalid, "invalid status transition from " +
                                               std::string(core::TextOf(before.status)) + " to " +
                                               status);
  }
  const core::Timestamp now = db::Now();
  std::optional<core::Timestamp> paid_at;
  if (*to == models::InvoiceStatus::kPaid) paid_at = now;
  auto stored =
      db::QueryOne<Invoice>(*tx, kUpdateStatus, tenant, id, *to, paid_at, now, VersionsParam(ctx));
  if (!stored) return core::Fail(stored.error().Wrap("update invoice status"));
  if (!*stored && Conditional(ctx)) return VersionMismatch("update invoice status");
  if (!*stored) return core::Fail(db::RowVanishedError("update invoice status"));
  if (*to == models::InvoiceStatus::kCancelled) {
    if (auto released = db::Run(*tx, kReleaseEntries, tenant, id, now); !released) {
      return core::Fail(released.error().Wrap("release time entries"));
    }
  }
  if (auto done = tx->Commit(); !done) {
    return core::Fail(done.error().Wrap("update invoice status"));
  }
  audit_->Log(ctx, "update", "invoice", id, AuditValue(before), AuditValue(**stored));
  return std::move(**stored);
}

}  // namespace services
