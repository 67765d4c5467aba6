-- Load-test data of realistic size, loaded after db/schema.sql and db/seed/*.sql.
-- Two tenants of equal size, so that every tenant-scoped statement has to skip the other
-- tenant's rows. Ids are derived from md5 of a label and so are the same on every run.
--   psql -v ON_ERROR_STOP=1 -v cases=10000 -f bench/data.sql

\if :{?cases}
\else
  \set cases 10000
\endif

-- The cluster runs with synchronous_commit off, and a row's commit hint bits wait for its
-- commit record to reach the disk: VACUUM below, run at once, would leave the visibility map
-- empty and every count a sequential scan instead of an index-only one.
SET synchronous_commit = on;

CREATE SCHEMA bench;

CREATE FUNCTION bench.id(label text) RETURNS uuid LANGUAGE sql IMMUTABLE
  AS $$ SELECT md5(label)::uuid $$;

-- Picks the k-th element of a list, wrapping around.
CREATE FUNCTION bench.pick(items text[], k bigint) RETURNS text LANGUAGE sql IMMUTABLE
  AS $$ SELECT items[1 + (k % cardinality(items))] $$;

CREATE FUNCTION bench.fill_tenant(tag text, tenant_name text, n_cases int, users int)
RETURNS void LANGUAGE plpgsql AS $fill$
DECLARE
  tenant uuid := bench.id(tag || '-tenant');
  base timestamptz := timestamptz '2025-06-01 09:00:00+00';
  rules uuid[] := ARRAY(SELECT id FROM tarvo.deadline_rules ORDER BY id);
BEGIN
  INSERT INTO tarvo.tenants (id, name, slug, settings, created_at, updated_at)
  VALUES (tenant, tenant_name, lower(tag) || '-ip', '{"country": "DE"}', base - interval '4 years',
          base - interval '4 years');

  INSERT INTO auth.users (id, email)
  SELECT bench.id(tag || '-user-' || u), format('user%s@%s.example', u, lower(tag))
  FROM generate_series(1, users) u;

  INSERT INTO tarvo.user_tenants (user_id, tenant_id, role, created_at)
  SELECT bench.id(tag || '-user-' || u), tenant,
         CASE WHEN u = 1 THEN 'owner'
              ELSE bench.pick(ARRAY['partner', 'associate', 'associate', 'paralegal', 'secretary'], u)
         END,
         base - interval '4 years' + u * interval '1 day'
  FROM generate_series(1, users) u;

  INSERT INTO tarvo.cases (id, tenant_id, case_number, title, case_type, court, court_ref, status,
                           ai_summary, metadata, created_at, updated_at)
  SELECT bench.id(tag || '-case-' || i), tenant,
         format('%s-%s-%s', tag, 2021 + i % 5, lpad(i::text, 5, '0')),
         format('%s v. %s (EP %s)',
                bench.pick(ARRAY['Nordwind Technik GmbH', 'Helix Pharma AG', 'Arcturus Devices BV',
                                 'Lumen Optics SA', 'Tessera Robotics Ltd', 'Kestrel Medical Oy'], i),
                bench.pick(ARRAY['Bergmann Industries', 'Calypso Systems Inc.', 'Delta Foods SpA',
                                 'Orion Semiconductors', 'Vireo Biotech NV', 'Quantum Locks AB',
                                 'Sable Mobility SE'], i / 7),
                to_char(1000000 + (i * 7919) % 2000000, 'FM9 999 999')),
         bench.pick(ARRAY['infringement', 'revocation', 'appeal', 'provisional_measures',
                          'opposition'], i),
         bench.pick(ARRAY['UPC LD Munich', 'UPC LD Düsseldorf', 'UPC CD Paris', 'UPC CoA Luxembourg',
                          'LG München I', 'BPatG'], i / 3),
         CASE WHEN i % 4 = 0 THEN NULL ELSE format('ACT_%s/%s', 500000 + i, 2021 + i % 5) END,
         CASE WHEN i % 20 < 12 THEN 'active' WHEN i % 20 < 15 THEN 'pending'
              WHEN i % 20 < 18 THEN 'closed' ELSE 'archived' END,
         CASE WHEN i % 3 = 0 THEN
           'The claimant asserts the patent against the defendant''s product line and seeks an '
           || 'injunction, damages and information. The defendant contests infringement and has '
           || 'announced a counterclaim for revocation based on prior art from 2014.' END,
         CASE WHEN i % 2 = 0 THEN jsonb_build_object('patent', 'EP' || (1000000 + i),
                                                     'language', 'en', 'value_eur', 250000 + i * 10)
              ELSE '{}'::jsonb END,
         base - (i % 1400) * interval '1 day',
         base - (i % 1400) * interval '1 day' + ((i * 37) % 1000) * interval '1 hour'
  FROM generate_series(1, n_cases) i;

  INSERT INTO tarvo.parties (id, tenant_id, case_id, name, role, representative, contact_info)
  SELECT bench.id(tag || '-party-' || i || '-' || p), tenant, bench.id(tag || '-case-' || i),
         CASE p WHEN 1 THEN bench.pick(ARRAY['Nordwind Technik GmbH', 'Helix Pharma AG',
                                             'Arcturus Devices BV'], i)
                WHEN 2 THEN bench.pick(ARRAY['Bergmann Industries', 'Calypso Systems Inc.',
                                             'Delta Foods SpA', 'Orion Semiconductors'], i)
                ELSE 'Intervener ' || i END,
         CASE p WHEN 1 THEN 'claimant' WHEN 2 THEN 'defendant' ELSE 'intervener' END,
         CASE WHEN p < 3 THEN bench.pick(ARRAY['Dr. A. Keller', 'M. Laurent', 'S. Okafor'], i + p) END,
         CASE WHEN p = 1 THEN jsonb_build_object('email', 'legal' || i || '@client.example') END
  FROM generate_series(1, n_cases) i, generate_series(1, 3) p
  WHERE p < 3 OR i % 2 = 0;

  INSERT INTO tarvo.case_events (id, tenant_id, case_id, event_type, title, description, event_date,
                                 created_by, metadata, created_at, updated_at)
  SELECT bench.id(tag || '-event-' || i || '-' || e), tenant, bench.id(tag || '-case-' || i),
         bench.pick(ARRAY['case_created', 'filing', 'hearing', 'status_changed', 'note'], e),
         bench.pick(ARRAY['Case created', 'Statement of claim filed', 'Interim conference',
                          'Status changed from pending to active', 'Client call'], e),
         CASE WHEN e > 2 THEN 'Recorded by the case team.' END,
         CASE WHEN e > 1 THEN base - (i % 1400) * interval '1 day' + e * interval '20 days' END,
         bench.id(tag || '-user-' || (1 + (i + e) % users)),
         '{}'::jsonb,
         base - (i % 1400) * interval '1 day' + e * interval '20 days',
         base - (i % 1400) * interval '1 day' + e * interval '20 days'
  FROM generate_series(1, n_cases) i, generate_series(1, 5) e;

  INSERT INTO tarvo.deadlines (id, tenant_id, case_id, title, description, due_date,
                               original_due_date, warning_date, source, rule_id, status,
                               completed_at, notes, created_at, updated_at)
  SELECT bench.id(tag || '-deadline-' || i || '-' || d), tenant, bench.id(tag || '-case-' || i),
         bench.pick(ARRAY['Statement of defence', 'Reply to the defence', 'Rejoinder',
                          'Preliminary objection', 'Oral hearing preparation'], d),
         CASE WHEN d % 2 = 0 THEN 'Check the court''s order for a changed period.' END,
         (base - (i % 1400) * interval '1 day' + d * interval '45 days')::date,
         CASE WHEN d = 3 THEN (base - (i % 1400) * interval '1 day' + d * interval '44 days')::date END,
         (base - (i % 1400) * interval '1 day' + d * interval '45 days' - interval '7 days')::date,
         bench.pick(ARRAY['manual', 'determined', 'calculated'], i + d),
         CASE WHEN (i + d) % 3 = 1 AND cardinality(rules) > 0 THEN rules[1 + (i * d) % cardinality(rules)] END,
         CASE WHEN base - (i % 1400) * interval '1 day' + d * interval '45 days' < base
              THEN 'completed' ELSE 'pending' END,
         CASE WHEN base - (i % 1400) * interval '1 day' + d * interval '45 days' < base
              THEN base - (i % 1400) * interval '1 day' + d * interval '44 days' END,
         CASE WHEN d = 1 THEN 'Confirm service date with the client.' END,
         base - (i % 1400) * interval '1 day',
         base - (i % 1400) * interval '1 day' + d * interval '1 day'
  FROM generate_series(1, n_cases) i, generate_series(1, 5) d;

  INSERT INTO tarvo.case_assignments (case_id, user_id, role, assigned_at)
  SELECT bench.id(tag || '-case-' || i), bench.id(tag || '-user-' || (1 + i % users)), 'lead',
         base - (i % 1400) * interval '1 day'
  FROM generate_series(1, n_cases) i;
END
$fill$;

SELECT bench.fill_tenant('A', 'Alder & Finch Patent Attorneys', :cases, 30);
SELECT bench.fill_tenant('B', 'Bramble IP Litigation', :cases, 30);

VACUUM ANALYZE;
