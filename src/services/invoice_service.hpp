#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/invoice.hpp"
#include "services/audit_service.hpp"
#include "services/fees.hpp"

namespace services {

// The amounts of an invoice from its items and tax rate.
struct InvoiceAmounts {
  core::Decimal subtotal;
  core::Decimal tax_amount;
  core::Decimal total;
};
// The items' sum, the tax on it rounded half away from zero to the cent, and their sum;
// nullopt when a sum leaves the range of core::Decimal.
std::optional<InvoiceAmounts> ComputeAmounts(const std::vector<models::InvoiceItem>& items,
                                             core::Decimal tax_rate);
// Whether an invoice may move from one status to another: draft to sent or cancelled, sent
// to paid or cancelled; paid, cancelled and unknown statuses are final.
bool TransitionAllowed(models::InvoiceStatus from, models::InvoiceStatus to);
// "RE-<year>-<sequence>", the sequence zero-padded to three digits.
std::string InvoiceNumber(int year, long long sequence);

// Invoices of a tenant: yearly running numbers, a status workflow, and the time entries
// they bill.
class InvoiceService {
 public:
  InvoiceService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit,
                 std::shared_ptr<FeeService> fees)
      : pool_(std::move(pool)), audit_(std::move(audit)), fees_(std::move(fees)) {}

  using Ctx = core::RequestContext;

  // Newest first; case and status filter when set.
  core::Result<std::vector<models::Invoice>> List(const Ctx& ctx, const core::Uuid& tenant,
                                                  const std::optional<core::Uuid>& case_id,
                                                  const std::string& status);
  core::Result<std::optional<models::Invoice>> GetByID(const Ctx& ctx, const core::Uuid& tenant,
                                                       const core::Uuid& id);
  // One transaction: the next number of the year (the clock's local year) under the tenant's
  // numbering lock, the invoice, and its time entries marked billed; nothing stays behind
  // when any step fails. input.case_id must be set. Refusals (kInvalid): "case not found";
  // "time entry <id> not found or already billed" for an entry that is not an unbilled
  // entry of this tenant and case; "time entry <id> is billed at a rate in <currency>; invoices
  // are in EUR"; the fee calculation's refusals, named "fees.<member>". Fee lines come first,
  // then the items given, or without items one item per time entry.
  core::Result<models::Invoice> Create(const Ctx& ctx, const core::Uuid& tenant,
                                       const core::Uuid& user,
                                       const models::CreateInvoiceInput& input);
  // Changes a draft. Refusals: "invoice not found" (kNotFound), "can only update draft
  // invoices" (kInvalid).
  core::Result<models::Invoice> Update(const Ctx& ctx, const core::Uuid& tenant,
                                       const core::Uuid& id,
                                       const models::UpdateInvoiceInput& input);
  // Moves the invoice along the workflow; "paid" stamps paid_at, "cancelled" releases the
  // invoice's time entries (unbilled, no invoice) in the same transaction. Refusals: "invoice
  // not found" (kNotFound), "invalid status transition from <from> to <to>" (kInvalid).
  core::Result<models::Invoice> UpdateStatus(const Ctx& ctx, const core::Uuid& tenant,
                                             const core::Uuid& id, const std::string& status);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
  std::shared_ptr<FeeService> fees_;
};

}  // namespace services
