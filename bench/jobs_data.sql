-- Data of the background-job scenarios of run.sh, loaded after bench/data.sql (for bench.id).
--   psql -v ON_ERROR_STOP=1 -v today=YYYY-MM-DD -v deadlines=2000 -v users=4 -f bench/jobs_data.sql
--   psql -v ON_ERROR_STOP=1 -v mails=2000 -v mail_due=TIMESTAMPTZ -f bench/jobs_data.sql
-- The first form makes tenant R: users who keep the default reminder days (7, 3, 1) with mail
-- and no digest, and pending deadlines due 7, 3 and 1 days after the server's local date
-- :today, a third each, over 50 cases; and tenant O with one user. The second puts :mails
-- pending mails of tenant O into the outbox, due at :mail_due.

\if :{?mails}
INSERT INTO tarvo.mail_outbox (tenant_id, user_id, recipient, subject, body, message_id,
                               next_attempt_at, created_at)
SELECT bench.id('O-tenant'), bench.id('O-user-1'), 'user1@o.example',
       format('[Ordavel] Frist in 3 Tagen: Klageerwiderung %s', i),
       format(E'Akte O-2027-%s — Nordwind Technik GmbH v. Orion Semiconductors\nFällig am 2027-01-08', i),
       format('%s@ordavel.example', bench.id('O-mail-' || i)), timestamptz :'mail_due',
       timestamptz :'mail_due'
FROM generate_series(1, :mails) i;
\else
INSERT INTO tarvo.tenants (id, name, slug, settings, created_at, updated_at)
VALUES (bench.id('R-tenant'), 'Reminder Kanzlei', 'r-bench', '{"country": "DE"}', now(), now()),
       (bench.id('O-tenant'), 'Outbox Kanzlei', 'o-bench', '{"country": "DE"}', now(), now());

INSERT INTO auth.users (id, email)
SELECT bench.id('R-user-' || u), format('user%s@r.example', u) FROM generate_series(1, :users) u;
INSERT INTO tarvo.user_tenants (user_id, tenant_id, role, created_at)
SELECT bench.id('R-user-' || u), bench.id('R-tenant'), CASE WHEN u = 1 THEN 'owner' ELSE 'associate' END,
       now()
FROM generate_series(1, :users) u;
INSERT INTO tarvo.notification_preferences (user_id, tenant_id, deadline_reminder_days,
                                            email_enabled, daily_digest)
SELECT bench.id('R-user-' || u), bench.id('R-tenant'), ARRAY[7, 3, 1]::bigint[], true, false
FROM generate_series(1, :users) u;

INSERT INTO tarvo.cases (id, tenant_id, case_number, title, case_type, status, metadata,
                         created_at, updated_at)
SELECT bench.id('R-case-' || i), bench.id('R-tenant'), format('R-2027-%s', lpad(i::text, 3, '0')),
       format('Nordwind Technik GmbH v. Orion Semiconductors (%s)', i), 'infringement', 'active',
       '{}', now(), now()
FROM generate_series(1, 50) i;

INSERT INTO tarvo.deadlines (id, tenant_id, case_id, title, due_date, source, status, created_at,
                             updated_at)
SELECT bench.id('R-deadline-' || i), bench.id('R-tenant'), bench.id('R-case-' || (1 + i % 50)),
       format('Klageerwiderung %s', i), date :'today' + (ARRAY[7, 3, 1])[1 + i % 3], 'manual',
       'pending', now(), now()
FROM generate_series(1, :deadlines) i;

INSERT INTO auth.users (id, email) VALUES (bench.id('O-user-1'), 'user1@o.example');
\endif
