-- The firm of the conflict-check and search scenarios, loaded after bench/data.sql: 20,000
-- cases with 100,000 parties of varied names (companies with legal forms, people), sides set,
-- a deadline and a note per case, 2 % of the cases walled. Tenant A's owner is its owner too.
--   psql -v ON_ERROR_STOP=1 -f bench/conflict_data.sql

SET synchronous_commit = on;

CREATE FUNCTION bench.h(k text) RETURNS bigint LANGUAGE sql IMMUTABLE
  AS $$ SELECT abs(hashtext(k))::bigint $$;

-- A party's name: two of every three a company (two syllables, a trade, a legal form), the
-- rest a person (first name, initial, surname).
CREATE FUNCTION bench.party_name(k text) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN bench.h(k || 'kind') % 3 < 2 THEN
    bench.pick(ARRAY['Nord', 'Süd', 'Ost', 'West', 'Berg', 'Tal', 'Stein', 'Wald', 'Feld', 'Bach',
                     'Brunn', 'Lind', 'Eich', 'Hoch', 'Neu', 'Alt', 'Gold', 'Silber', 'Blau',
                     'Grün', 'Roth', 'Weiß', 'Schwarz', 'Sonnen', 'Mond', 'Stern', 'Adler',
                     'Falken', 'Löwen', 'Bären'], bench.h(k || 'a'))
    || bench.pick(ARRAY['haus', 'werk', 'bau', 'tech', 'med', 'pharm', 'trans', 'log', 'tron',
                        'kraft', 'feld', 'mann', 'hof', 'burg', 'stadt', 'brück', 'quell', 'licht',
                        'form', 'plan', 'data', 'soft', 'chem', 'metall', 'glas', 'holz', 'papier',
                        'textil', 'agrar', 'energie'], bench.h(k || 'b'))
    || ' ' || bench.pick(ARRAY['Maschinenbau', 'Logistik', 'Pharma', 'Technik', 'Software',
                               'Elektronik', 'Medizintechnik', 'Handel', 'Immobilien',
                               'Beteiligungen', 'Verwaltung', 'Automotive', 'Optik', 'Chemie',
                               'Systeme', 'Solutions', 'Holding', 'Anlagenbau', 'Kunststoff',
                               'Lebensmittel'], bench.h(k || 'c'))
    || ' ' || bench.pick(ARRAY['GmbH', 'AG', 'GmbH & Co. KG', 'SE', 'KG', 'e.K.', 'OHG', 'Ltd',
                               'Inc.', 'S.A.', 'B.V.', 'S.p.A.'], bench.h(k || 'd'))
  ELSE
    bench.pick(ARRAY['Anna', 'Bernd', 'Claudia', 'Dieter', 'Eva', 'Frank', 'Gisela', 'Hans',
                     'Ingrid', 'Jürgen', 'Karin', 'Lars', 'Monika', 'Norbert', 'Olga', 'Peter',
                     'Renate', 'Stefan', 'Tanja', 'Uwe', 'Vera', 'Werner', 'Yvonne', 'Zoran',
                     'Sabine', 'Thomas', 'Ute', 'Klaus', 'Heike', 'Jörg', 'Birgit', 'Markus',
                     'Petra', 'Michael', 'Susanne', 'Andreas', 'Kerstin', 'Matthias', 'Silke',
                     'Christian'], bench.h(k || 'e'))
    || ' ' || chr(65 + (bench.h(k || 'f') % 26)::int) || '. '
    || bench.pick(ARRAY['Müller', 'Schmidt', 'Schneider', 'Fischer', 'Weber', 'Meyer', 'Wagner',
                        'Becker', 'Schulz', 'Hoffmann', 'Schäfer', 'Koch', 'Bauer', 'Richter',
                        'Klein', 'Wolf', 'Schröder', 'Neumann', 'Schwarz', 'Zimmermann', 'Braun',
                        'Krüger', 'Hofmann', 'Hartmann', 'Lange', 'Schmitt', 'Werner', 'Schmitz',
                        'Krause', 'Meier', 'Lehmann', 'Schmid', 'Schulze', 'Maier', 'Köhler',
                        'Herrmann', 'König', 'Walter', 'Mayer', 'Huber', 'Kaiser', 'Fuchs',
                        'Peters', 'Lang', 'Scholz', 'Möller', 'Weiß', 'Jung', 'Hahn', 'Schubert',
                        'Vogel', 'Friedrich', 'Keller', 'Günther', 'Frank', 'Berger', 'Winkler',
                        'Roth', 'Beck', 'Lorenz', 'Baumann', 'Franke', 'Albrecht', 'Schuster',
                        'Simon', 'Ludwig', 'Böhm', 'Winter', 'Kraus', 'Martin', 'Schumacher',
                        'Krämer', 'Vogt', 'Stein', 'Jäger', 'Otto', 'Sommer', 'Groß', 'Seidel',
                        'Heinrich'], bench.h(k || 'g'))
  END $$;

DO $fill$
DECLARE
  tenant uuid := bench.id('C-tenant');
  owner uuid := bench.id('A-user-1');
  base timestamptz := timestamptz '2025-06-01 09:00:00+00';
BEGIN
  INSERT INTO tarvo.tenants (id, name, slug, settings, created_at, updated_at)
  VALUES (tenant, 'Corvid Rechtsanwälte', 'c-law', '{"country": "DE"}', base, base);
  INSERT INTO tarvo.user_tenants (user_id, tenant_id, role) VALUES (owner, tenant, 'owner');

  INSERT INTO tarvo.cases (id, tenant_id, case_number, title, case_type, court, status, metadata,
                           created_at, updated_at, restricted)
  SELECT bench.id('C-case-' || i), tenant,
         CASE WHEN i % 2 = 0 THEN format('%s O %s/%s', 1 + i % 40, i, 20 + i % 7)
              ELSE format('UPC_CFI_%s/%s', i, 2023 + i % 4) END,
         bench.party_name('C-' || i || '-1') || ' ./. ' || bench.party_name('C-' || i || '-2'),
         bench.pick(ARRAY['Patentverletzung', 'Nichtigkeit', 'Berufung', 'Einstweilige Verfügung',
                          'Markenrecht'], i),
         bench.pick(ARRAY['LG München I', 'LG Düsseldorf', 'LG Mannheim', 'OLG München',
                          'UPC LD München', 'BPatG'], i / 3),
         CASE WHEN i % 5 < 3 THEN 'active' WHEN i % 5 = 3 THEN 'pending' ELSE 'closed' END,
         '{}'::jsonb, base - (i % 1400) * interval '1 day', base - (i % 1400) * interval '1 day',
         i % 50 = 0
  FROM generate_series(1, 20000) i;

  INSERT INTO tarvo.parties (id, tenant_id, case_id, name, role, representative, contact_info, side)
  SELECT bench.id('C-party-' || i || '-' || p), tenant, bench.id('C-case-' || i),
         bench.party_name('C-' || i || '-' || p),
         bench.pick(ARRAY['Klägerin', 'Beklagte', 'Streithelferin', 'Beklagte', 'Klägerin'], p - 1),
         CASE WHEN p < 3 THEN bench.pick(ARRAY['RA Dr. Keller', 'RAin Laurent', 'RA Okafor'], i + p) END,
         '{}'::jsonb,
         bench.pick(ARRAY['client', 'opponent', 'other', 'opponent', 'client'], p - 1)
  FROM generate_series(1, 20000) i, generate_series(1, 5) p;

  INSERT INTO tarvo.case_assignments (case_id, user_id, role)
  SELECT bench.id('C-case-' || i), bench.id('A-user-' || (2 + i % 20)), 'responsible'
  FROM generate_series(1, 20000) i;

  INSERT INTO tarvo.deadlines (id, tenant_id, case_id, title, description, due_date, source, status,
                               created_at, updated_at)
  SELECT bench.id('C-deadline-' || i), tenant, bench.id('C-case-' || i),
         bench.pick(ARRAY['Berufungsbegründung', 'Klageerwiderung', 'Replik', 'Duplik',
                          'Berufung einlegen', 'Stellungnahme zum Hinweisbeschluss'], i),
         'Frist laut Verfügung des Gerichts prüfen.', (base + (i % 300) * interval '1 day')::date,
         'manual', 'pending', base, base
  FROM generate_series(1, 20000) i;

  INSERT INTO tarvo.notes (id, tenant_id, case_id, content, created_by, created_at, updated_at)
  SELECT bench.id('C-note-' || i), tenant, bench.id('C-case-' || i),
         bench.pick(ARRAY['Mandant bittet um Rückruf wegen der Berufungen.',
                          'Gutachten zur Patentverletzung angefordert.',
                          'Vergleichsangebot der Gegenseite liegt vor.',
                          'Termin zur mündlichen Verhandlung bestätigt.',
                          'Nichtigkeitsklage gegen das Streitpatent erwägen.'], i)
         || ' ' || bench.party_name('C-' || i || '-1'),
         owner, base, base
  FROM generate_series(1, 20000) i;
END
$fill$;

-- Five names a check: two of the firm's parties (one with another legal form), a person
-- misspelt, two names the firm has never seen. As a JSON list (request body) and as an array
-- literal (pgbench).
CREATE TABLE bench.conflict_names AS
SELECT k, json_build_array(n[1], n[2], n[3], n[4], n[5])::text AS body, n::text AS literal
FROM (
  SELECT k, ARRAY[
    bench.party_name('C-' || (1 + k * 37 % 20000) || '-1'),
    regexp_replace(bench.party_name('C-' || (1 + k * 53 % 20000) || '-2'), ' \S+$', ' AG'),
    overlay(bench.party_name('C-' || (1 + k * 71 % 20000) || '-4') placing '' from 4 for 1),
    bench.party_name('X-' || k || '-1'),
    'Neukunde ' || k || ' Verwaltungs GmbH'] AS n
  FROM generate_series(1, 200) k) q;

-- Search terms in plain ASCII: stems of words in the files, case numbers, surnames spelt
-- without umlauts, and a few typos. The URL form writes spaces as "+".
CREATE TABLE bench.search_terms AS
SELECT t AS plain, replace(t, ' ', '+') AS url FROM unnest(ARRAY[
  'Berufung', 'Berufungen', 'Patentverletzung', 'Klageerwiderung', 'Gutachten', 'Vergleich',
  'Verhandlung', 'Nichtigkeitsklage', 'Streitpatent', 'Replik', 'Mueller', 'Mueler', 'Schroeder',
  'Koenig', 'Jaeger', 'Krueger', 'Steinwerk', 'Goldtech Optik', 'Adlerbau', 'Nordhaus Logistik',
  '4 O 124/24', '12 O 2052/20', 'UPC_CFI_777/2026', 'UPC_CFI_1234/2024', 'Sonnenmed Pharma',
  'Baeren', 'Hoffman', 'Schmit', 'Zimmerman', 'Silberglas']) t;

VACUUM ANALYZE;
