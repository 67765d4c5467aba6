-- GET /api/cases (first page of 20, no filter): the tenant role check, then the total from the
-- tenant's kept case counts and the page, the server's statements.
SELECT role FROM user_tenants WHERE user_id = :user_id AND tenant_id = :tenant_id;
SELECT COALESCE(SUM(n), 0)::bigint FROM case_counts WHERE tenant_id = :tenant_id;
SELECT id, tenant_id, case_number, title, case_type, court, court_ref, status, ai_summary, calendar, metadata, created_at, updated_at FROM cases WHERE tenant_id = :tenant_id ORDER BY updated_at DESC LIMIT :page_limit OFFSET :page_offset;
