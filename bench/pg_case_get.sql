-- GET /api/cases/{id}: the tenant role check, then the case, its parties, its 20 latest
-- events and its deadline count. :item is the case id.
SELECT role FROM user_tenants WHERE user_id = :user_id AND tenant_id = :tenant_id;
SELECT id, tenant_id, case_number, title, case_type, court, court_ref, status, ai_summary, metadata, created_at, updated_at FROM cases WHERE id = :item AND tenant_id = :tenant_id;
SELECT id, tenant_id, case_id, name, role, representative, contact_info FROM parties WHERE case_id = :item AND tenant_id = :tenant_id ORDER BY name;
SELECT id, tenant_id, case_id, event_type, title, description, event_date, created_by, metadata, created_at, updated_at FROM case_events WHERE case_id = :item AND tenant_id = :tenant_id ORDER BY created_at DESC LIMIT 20;
SELECT COUNT(*) FROM deadlines WHERE case_id = :item AND tenant_id = :tenant_id;
