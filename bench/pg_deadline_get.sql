-- GET /api/deadlines/{id}: the tenant role check, then the deadline. :item is the deadline id.
SELECT role FROM user_tenants WHERE user_id = :user_id AND tenant_id = :tenant_id;
SELECT id, tenant_id, case_id, title, description, due_date, original_due_date, warning_date, source, rule_id, status, completed_at, caldav_uid, caldav_etag, notes, created_at, updated_at FROM deadlines WHERE tenant_id = :tenant_id AND id = :item;
