-- Shipped pre-deadlines of the rules: a week before every period for the grounds of an
-- appeal or objection and for the reply to them; three working days before a notice of
-- appeal or an objection. Periods the court sets (Klageerwiderung, the proprietor's reply)
-- and the steps of the written procedure carry none. Idempotent; a firm overrides the days
-- per rule in its settings.
BEGIN;

UPDATE tarvo.deadline_rules r SET pre_deadline_days = v.days, pre_deadline_working = v.working,
  updated_at = now()
FROM (VALUES
  -- grounds and the reply to grounds: 7 calendar days
  ('5eed0003-0000-4000-8000-000000000002', 7, false),  -- UPC statement of grounds of appeal
  ('5eed0003-0000-4000-8000-000000000003', 7, false),  -- UPC statement of response
  ('5eed0003-0000-4000-8000-000000000004', 7, false),  -- UPC reply to the cross-appeal
  ('5eed0007-0000-4000-8000-000000000002', 7, false),  -- Berufungsbegründung
  ('5eed0008-0000-4000-8000-000000000002', 7, false),  -- Revisionsbegründung
  ('5eed0008-0000-4000-8000-000000000003', 7, false),  -- Anschlussrevision (with its grounds)
  ('5eed0009-0000-4000-8000-000000000002', 7, false),  -- Begründung der Nichtzulassungsbeschwerde
  ('5eed0009-0000-4000-8000-000000000004', 7, false),  -- Revisionsbegründung nach Zulassung
  ('5eed0015-0000-4000-8000-000000000002', 7, false),  -- Begründung der Rechtsbeschwerde
  ('5eed0011-0000-4000-8000-000000000002', 7, false),  -- Begründung des Widerspruchs (BPatG)
  ('5eed0012-0000-4000-8000-000000000002', 7, false),  -- Berufungsbegründung (BGH, Nichtigkeit)
  ('5eed0014-0000-4000-8000-000000000002', 7, false),  -- EPO statement of grounds of appeal
  -- notices of appeal and objections: 3 working days of the deadline's calendar
  ('5eed0003-0000-4000-8000-000000000001', 3, true),   -- UPC statement of appeal
  ('5eed0006-0000-4000-8000-000000000001', 3, true),   -- Einspruch gegen das Versäumnisurteil
  ('5eed0007-0000-4000-8000-000000000001', 3, true),   -- Berufung
  ('5eed0008-0000-4000-8000-000000000001', 3, true),   -- Revision
  ('5eed0009-0000-4000-8000-000000000001', 3, true),   -- Nichtzulassungsbeschwerde
  ('5eed0010-0000-4000-8000-000000000001', 3, true),   -- Sofortige Beschwerde
  ('5eed0015-0000-4000-8000-000000000001', 3, true),   -- Rechtsbeschwerde
  ('5eed0011-0000-4000-8000-000000000001', 3, true),   -- Widerspruch gegen die Nichtigkeitsklage
  ('5eed0012-0000-4000-8000-000000000001', 3, true),   -- Berufung zum BGH (Nichtigkeit)
  ('5eed0013-0000-4000-8000-000000000001', 3, true),   -- EPO notice of opposition
  ('5eed0014-0000-4000-8000-000000000001', 3, true)    -- EPO notice of appeal
) AS v (id, days, working)
WHERE r.id = v.id::uuid
  AND (r.pre_deadline_days IS DISTINCT FROM v.days OR r.pre_deadline_working <> v.working);

COMMIT;
