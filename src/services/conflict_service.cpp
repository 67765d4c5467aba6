#include "services/conflict_service.hpp"

#include <map>
#include <utility>

#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::PartySide;

// A hit as matched and as stored: the columns of conflict_check_hits, and whether the user
// may see the case.
struct HitRow {
  core::Uuid check_id;
  int name_index = 0;
  core::Uuid party_id;
  std::string party_name;
  std::optional<std::string> role;
  std::optional<PartySide> side;
  core::Uuid case_id;
  std::string case_number;
  std::string case_title;
  std::string case_status;
  bool restricted = false;
  double score = 0;
  bool exact = false;
  bool conflict = false;
  bool visible = false;

  static constexpr auto Fields() {
    using T = HitRow;
    return std::tuple{TARVO_FIELD(check_id),    TARVO_FIELD(name_index),  TARVO_FIELD(party_id),
                      TARVO_FIELD(party_name),  TARVO_FIELD(role),        TARVO_FIELD(side),
                      TARVO_FIELD(case_id),     TARVO_FIELD(case_number), TARVO_FIELD(case_title),
                      TARVO_FIELD(case_status), TARVO_FIELD(restricted),  TARVO_FIELD(score),
                      TARVO_FIELD(exact),       TARVO_FIELD(conflict),    TARVO_FIELD(visible)};
  }
};

// A name as stored with its check.
struct StoredName {
  std::string name;
  PartySide side = PartySide::kClient;
  static constexpr auto Fields() {
    using T = StoredName;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(side)};
  }
};

struct CheckRow {
  core::Uuid id;
  std::optional<core::Uuid> case_id;
  core::Uuid checked_by;
  core::Timestamp checked_at;
  core::json::Raw names;
  static constexpr auto Fields() {
    using T = CheckRow;
    return std::tuple{TARVO_FIELD(id), TARVO_FIELD(case_id), TARVO_FIELD(checked_by),
                      TARVO_FIELD(checked_at), TARVO_FIELD(names)};
  }
};

// The tenant's threshold ("conflict_check": {"threshold": n}, kept within [0.05, 1]) for the
// similarity operator of the transaction's next statement; 0.45 when it is not set.
const db::Query kSetThreshold{
    "conflict_set_threshold",
    "SELECT set_config('pg_trgm.similarity_threshold', coalesce((SELECT "
    "least(greatest((settings #>> '{conflict_check,threshold}')::float8, 0.05), 1)::text "
    "FROM tenants WHERE id = $1 AND jsonb_typeof(settings #> '{conflict_check,threshold}') = "
    "'number'), '0.45'), true)"};

const db::Query kCaseVisible{"conflict_case_visible",
                             "SELECT EXISTS (SELECT 1 FROM cases c WHERE c.id = $1 AND "
                             "c.tenant_id = $2 AND " +
                                 db::CaseVisible(db::CaseRow{"c"}, 3) + ")"};

// Each name folded once (materialised, so that the rule is not run again for every candidate
// row), then the best kHitsPerName parties by the trigram index: exact matches first, then by
// similarity; only those are joined to their cases. Walled cases are matched too; visible says
// whether the user may see them.
const db::Query kMatch{
    "conflict_match",
    "WITH q AS MATERIALIZED (SELECT u.ord::int - 1 AS name_index, tarvo.fold_name(u.name) AS "
    "folded FROM unnest($2::text[]) WITH ORDINALITY AS u(name, ord)) "
    "SELECT '00000000-0000-0000-0000-000000000000'::uuid AS check_id, q.name_index, h.party_id, "
    "h.party_name, h.role, h.side, c.id AS case_id, c.case_number, c.title AS case_title, "
    "c.status AS case_status, c.restricted, h.score, h.exact, false AS conflict, " +
        db::CaseVisible(db::CaseRow{"c"}, 4) +
        " AS visible FROM q CROSS JOIN LATERAL (SELECT p.id AS party_id, p.name AS party_name, "
        "p.role, p.side, p.case_id, round(similarity(p.name_folded, q.folded)::numeric, "
        "3)::float8 AS score, p.name_folded = q.folded AS exact FROM parties p "
        "WHERE p.tenant_id = $1 AND q.folded <> '' AND p.name_folded % q.folded "
        "AND p.case_id IS DISTINCT FROM $3::uuid "
        "ORDER BY exact DESC, score DESC, p.id LIMIT $5) h "
        "JOIN cases c ON c.tenant_id = $1 AND c.id = h.case_id "
        "ORDER BY q.name_index, h.exact DESC, h.score DESC, c.case_number, h.party_id"};

const db::Query kStore{
    "conflict_store",
    "WITH chk AS (INSERT INTO conflict_checks (id, tenant_id, case_id, checked_by, checked_at, "
    "names) VALUES ($1, $2, $3, $4, $5, $6::jsonb) RETURNING checked_at), "
    "hits AS (INSERT INTO conflict_check_hits (check_id, name_index, party_id, party_name, "
    "role, side, case_id, case_number, case_title, case_status, restricted, score, exact, "
    "conflict) SELECT $1, x.* FROM jsonb_to_recordset($7::jsonb) AS x(name_index int, "
    "party_id uuid, party_name text, role text, side text, case_id uuid, case_number text, "
    "case_title text, case_status text, restricted boolean, score float8, exact boolean, "
    "conflict boolean)) SELECT checked_at FROM chk"};

// A check for a case the user may not see is left out, as the case itself is.
const db::Query kListChecks{
    "conflict_list",
    "SELECT ch.id, ch.case_id, ch.checked_by, ch.checked_at, ch.names FROM conflict_checks ch "
    "LEFT JOIN cases c ON c.id = ch.case_id AND c.tenant_id = ch.tenant_id "
    "WHERE ch.tenant_id = $1 AND (c.id IS NULL OR " +
        db::CaseVisible(db::CaseRow{"c"}, 2) +
        ") AND ($3::uuid IS NULL OR ch.case_id = $3::uuid) "
        "ORDER BY ch.checked_at DESC, ch.id LIMIT $4"};

// A hit's case as the user may see it now; a case removed since is shown when it was not
// walled then.
const db::Query kListHits{
    "conflict_list_hits",
    "SELECT h.check_id, h.name_index, h.party_id, h.party_name, h.role, h.side, h.case_id, "
    "h.case_number, h.case_title, h.case_status, h.restricted, h.score, h.exact, h.conflict, "
    "coalesce(" +
        db::CaseVisible(db::CaseRow{"c"}, 2) +
        ", NOT h.restricted) AS visible FROM conflict_check_hits h "
        "LEFT JOIN cases c ON c.id = h.case_id "
        "WHERE h.check_id = ANY($1::uuid[]) "
        "ORDER BY h.check_id, h.name_index, h.exact DESC, h.score DESC, h.case_number, "
        "h.party_id"};

// A client conflicts with an opponent of another file, an opponent with a client.
bool Conflicts(PartySide asked, std::optional<PartySide> found) {
  if (!found) return false;
  return (asked == PartySide::kClient && *found == PartySide::kOpponent) ||
         (asked == PartySide::kOpponent && *found == PartySide::kClient);
}

models::ConflictHit Shown(const HitRow& r) {
  models::ConflictHit h;
  h.case_number = r.case_number;
  h.restricted = r.restricted;
  h.score = r.score;
  h.exact = r.exact;
  h.conflict = r.conflict;
  if (!r.visible) return h;  // behind a wall: the number and the conflict only
  h.party_id = r.party_id;
  h.party_name = r.party_name;
  h.role = r.role;
  h.side = r.side;
  h.case_id = r.case_id;
  h.case_title = r.case_title;
  h.case_status = r.case_status;
  return h;
}

// The results of names with their hits, in the order of the names.
std::vector<models::ConflictNameResult> Results(const std::vector<StoredName>& names,
                                                const std::vector<HitRow>& hits) {
  std::vector<models::ConflictNameResult> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i].name = names[i].name;
    out[i].side = names[i].side;
  }
  for (const auto& h : hits) {
    if (h.name_index < 0 || static_cast<std::size_t>(h.name_index) >= out.size()) continue;
    auto& r = out[static_cast<std::size_t>(h.name_index)];
    r.hits.push_back(Shown(h));
    r.conflict = r.conflict || h.conflict;
  }
  return out;
}

bool AnyConflict(const std::vector<models::ConflictNameResult>& results) {
  for (const auto& r : results) {
    if (r.conflict) return true;
  }
  return false;
}

}  // namespace

core::Result<models::ConflictCheck> ConflictService::Check(const Ctx&, const core::Uuid& tenant,
                                                           const core::Uuid& user,
                                                           const std::optional<core::Uuid>& case_id,
                                                           const std::vector<ConflictName>& names) {
  if (case_id) {
    auto seen = db::Run(*pool_, kCaseVisible, *case_id, tenant, user);
    if (!seen) return core::Fail(seen.error().Wrap("checking case"));
    if (seen->size() == 0 || seen->Text(0, 0) != "t") return core::Fail(db::NoRowsError());
  }
  std::vector<std::string> texts;
  std::vector<StoredName> stored;
  for (const auto& n : names) {
    texts.push_back(n.name);
    stored.push_back({n.name, n.side});
  }

  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("conflict check"));
  if (auto set = db::Run(*tx, kSetThreshold, tenant); !set) {
    return core::Fail(set.error().Wrap("conflict check"));
  }
  auto hits =
      db::QueryAll<HitRow>(*tx, kMatch, tenant, db::TextArray(texts), case_id, user, kHitsPerName);
  if (!hits) return core::Fail(hits.error().Wrap("conflict check"));

  models::ConflictCheck check;
  check.id = core::Uuid::NewV4();
  check.case_id = case_id;
  check.checked_by = user;
  for (auto& h : *hits) {
    h.check_id = check.id;
    h.conflict = Conflicts(names[static_cast<std::size_t>(h.name_index)].side, h.side);
  }
  auto names_json = core::json::Encode(stored);
  auto hits_json = core::json::Encode(*hits);
  if (!names_json || !hits_json) {
    return core::Fail(ErrorKind::kInternal, "conflict check: encoding the record");
  }
  auto at =
      db::Run(*tx, kStore, check.id, tenant, case_id, user, db::Now(), *names_json, *hits_json);
  if (!at) return core::Fail(at.error().Wrap("storing conflict check"));
  if (auto done = tx->Commit(); !done)
    return core::Fail(done.error().Wrap("storing conflict check"));
  core::Timestamp checked_at;
  if (at->size() == 0 || !db::ParseColumn(at->Text(0, 0), checked_at)) {
    return core::Fail(db::RowVanishedError("storing conflict check"));
  }
  check.checked_at = std::move(checked_at);
  check.results = Results(stored, *hits);
  check.conflict = AnyConflict(check.results);
  return check;
}

core::Result<std::vector<models::ConflictCheck>> ConflictService::List(
    const Ctx&, const core::Uuid& tenant, const core::Uuid& user,
    const std::optional<core::Uuid>& case_id, int limit) {
  auto rows = db::QueryAll<CheckRow>(*pool_, kListChecks, tenant, user, case_id, limit);
  if (!rows) return core::Fail(rows.error().Wrap("listing conflict checks"));

  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id.ToString());
  std::map<core::Uuid, std::vector<HitRow>> by_check;
  if (!ids.empty()) {
    auto hits = db::QueryAll<HitRow>(*pool_, kListHits, db::TextArray(ids), user);
    if (!hits) return core::Fail(hits.error().Wrap("listing conflict checks"));
    for (auto& h : *hits) by_check[h.check_id].push_back(std::move(h));
  }

  std::vector<models::ConflictCheck> out;
  for (auto& r : *rows) {
    std::vector<StoredName> names;
    if (auto ok = core::json::Decode(r.names.text, names); !ok) {
      return core::Fail(ok.error().Wrap("reading stored conflict check"));
    }
    models::ConflictCheck c;
    c.id = r.id;
    c.case_id = r.case_id;
    c.checked_by = r.checked_by;
    c.checked_at = std::move(r.checked_at);
    c.results = Results(names, by_check[r.id]);
    c.conflict = AnyConflict(c.results);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace services
