-- GET /api/cases as it would run if it counted the tenant's cases for its total: the role
-- check, a count of all 10,000 cases and the page.
SELECT role FROM user_tenants WHERE user_id = :user_id AND tenant_id = :tenant_id;
SELECT COUNT(*) FROM cases WHERE tenant_id = :tenant_id;
SELECT id, tenant_id, case_number, title, case_type, court, court_ref, status, ai_summary, calendar, metadata, created_at, updated_at FROM cases WHERE tenant_id = :tenant_id ORDER BY updated_at DESC LIMIT :page_limit OFFSET :page_offset;
