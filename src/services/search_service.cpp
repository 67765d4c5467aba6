#include "services/search_service.hpp"

#include "db/record.hpp"

namespace services {
namespace {

// Full-text hits rank from 0.5 up by ts_rank (scaled into [0, 1)), trigram hits by their
// word similarity, so that an exact case number or name ranks first. Each branch is bounded
// by the limit before the branches are merged; snippets are made for the final rows only,
// from HTML-escaped text so that the only markup in them is the highlight.
std::string SearchSql() {
  const std::string wall = db::CaseVisible(db::CaseRow{"c"}, 2);
  auto fts = [](std::string_view col) {
    std::string c(col);
    return "CASE WHEN " + c + " @@ s.tsq THEN 0.5 + ts_rank(" + c + ", s.tsq, 32) / 2 ELSE 0 END";
  };
  return "WITH s AS (SELECT websearch_to_tsquery('german', $3) AS tsq, lower($3) AS low, "
         "tarvo.fold_name($3) AS folded), hits AS ("
         // cases
         "(SELECT 'case' AS type, c.id, c.id AS case_id, c.case_number, c.title, "
         "concat_ws(' ', c.case_number, c.title, c.court, c.court_ref) AS doc, "
         "greatest(" +
         fts("c.search_tsv") +
         ", word_similarity(s.low, lower(c.case_number))) "
         "AS rank FROM cases c, s WHERE 'cases' = ANY($4) AND c.tenant_id = $1 AND " +
         wall +
         " AND (c.search_tsv @@ s.tsq OR s.low <% lower(c.case_number)) "
         "ORDER BY rank DESC LIMIT $5) UNION ALL "
         // parties
         "(SELECT 'party', p.id, c.id, c.case_number, p.name, "
         "concat_ws(' ', p.name, p.role, p.representative), "
         "greatest(" +
         fts("p.search_tsv") +
         ", word_similarity(s.folded, p.name_folded)) "
         "FROM parties p JOIN cases c ON c.tenant_id = p.tenant_id AND c.id = p.case_id, s "
         "WHERE 'parties' = ANY($4) AND p.tenant_id = $1 AND " +
         wall +
         " AND (p.search_tsv @@ s.tsq OR (s.folded <> '' AND s.folded <% p.name_folded)) "
         "ORDER BY 7 DESC LIMIT $5) UNION ALL "
         // notes, under whichever parent names their case
         "(SELECT 'note', n.id, c.id, c.case_number, left(n.content, 80), n.content, " +
         fts("n.search_tsv") +
         " FROM notes n "
         "LEFT JOIN deadlines d ON d.tenant_id = n.tenant_id AND d.id = n.deadline_id "
         "LEFT JOIN appointments a ON a.tenant_id = n.tenant_id AND a.id = n.appointment_id "
         "LEFT JOIN case_events e ON e.tenant_id = n.tenant_id AND e.id = n.case_event_id "
         "LEFT JOIN cases c ON c.tenant_id = n.tenant_id AND "
         "c.id = coalesce(n.case_id, d.case_id, a.case_id, e.case_id), s "
         "WHERE 'notes' = ANY($4) AND n.tenant_id = $1 AND (c.id IS NULL OR " +
         wall +
         ") AND n.search_tsv @@ s.tsq ORDER BY 7 DESC LIMIT $5) UNION ALL "
         // deadlines
         "(SELECT 'deadline', d.id, c.id, c.case_number, d.title, "
         "concat_ws(' ', d.title, d.description, d.notes), " +
         fts("d.search_tsv") +
         " FROM deadlines d JOIN cases c ON c.tenant_id = d.tenant_id AND c.id = d.case_id, s "
         "WHERE 'deadlines' = ANY($4) AND d.tenant_id = $1 AND " +
         wall +
         " AND d.search_tsv @@ s.tsq ORDER BY 7 DESC LIMIT $5) UNION ALL "
         // documents
         "(SELECT 'document', x.id, c.id, c.case_number, x.title, "
         "concat_ws(' ', x.title, x.doc_type), " +
         fts("x.search_tsv") +
         " FROM documents x JOIN cases c ON c.tenant_id = x.tenant_id AND c.id = x.case_id, s "
         "WHERE 'documents' = ANY($4) AND x.tenant_id = $1 AND " +
         wall +
         " AND x.search_tsv @@ s.tsq ORDER BY 7 DESC LIMIT $5) UNION ALL "
         // appointments, with or without a case
         "(SELECT 'appointment', a.id, c.id, c.case_number, a.title, "
         "concat_ws(' ', a.title, a.description, a.location), " +
         fts("a.search_tsv") +
         " FROM appointments a LEFT JOIN cases c ON c.tenant_id = a.tenant_id AND "
         "c.id = a.case_id, s WHERE 'appointments' = ANY($4) AND a.tenant_id = $1 AND "
         "(c.id IS NULL OR " +
         wall +
         ") AND a.search_tsv @@ s.tsq ORDER BY 7 DESC LIMIT $5)) "
         "SELECT h.type, h.id, h.case_id, h.case_number, h.title, "
         "ts_headline('german', replace(replace(replace(h.doc, '&', '&amp;'), '<', '&lt;'), "
         "'>', '&gt;'), s.tsq, 'StartSel=<mark>, StopSel=</mark>, MaxWords=30, MinWords=10') "
         "AS snippet, round(h.rank::numeric, 4)::float8 AS rank "
         "FROM (SELECT * FROM hits ORDER BY rank DESC, type, id LIMIT $5) h, s "
         "ORDER BY h.rank DESC, h.type, h.id";
}

const db::Query kSearch{"search", SearchSql()};

}  // namespace

const std::vector<std::string>& SearchService::Types() {
  static const std::vector<std::string> types = {"cases",     "parties",   "notes",
                                                 "deadlines", "documents", "appointments"};
  return types;
}

core::Result<std::vector<models::SearchHit>> SearchService::Search(
    const Ctx&, const core::Uuid& tenant, const core::Uuid& user, const std::string& query,
    const std::vector<std::string>& types, int limit) {
  auto hits = db::QueryAll<models::SearchHit>(*pool_, kSearch, tenant, user, query,
                                              db::TextArray(types), limit);
  if (!hits) return core::Fail(hits.error().Wrap("searching"));
  return hits;
}

}  // namespace services
