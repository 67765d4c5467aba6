-- Fee positions of the lawyers' fee schedule (Vergütungsverzeichnis, Anlage 1 RVG) that the
-- fee calculation offers. Rates are multiples of the 1.0 fee of the value (§ 13 RVG).
-- Idempotent: loading again updates the rows in place.
BEGIN;

INSERT INTO tarvo.fee_positions
  (vv, name, kind, matter, min_rate, max_rate, default_rate, reason_above, increasable, percent, cap, sort_order) VALUES
  ('2300', 'Geschäftsgebühr', 'fee', 'out_of_court', 0.5, 2.5, 1.3, 1.3, true, NULL, NULL, 10),
  ('1000', 'Einigungsgebühr', 'fee', NULL, 1.5, 1.5, 1.5, NULL, false, NULL, NULL, 20),
  ('1003', 'Einigungsgebühr, gerichtliches Verfahren anhängig', 'fee', NULL, 1.0, 1.0, 1.0, NULL, false, NULL, NULL, 30),
  ('1004', 'Einigungsgebühr, Berufungs- oder Revisionsverfahren anhängig', 'fee', NULL, 1.3, 1.3, 1.3, NULL, false, NULL, NULL, 40),
  ('3100', 'Verfahrensgebühr', 'fee', 'first_instance', 1.3, 1.3, 1.3, NULL, true, NULL, NULL, 50),
  ('3101', 'Verfahrensgebühr, vorzeitige Beendigung', 'fee', 'first_instance', 0.8, 0.8, 0.8, NULL, true, NULL, NULL, 60),
  ('3104', 'Terminsgebühr', 'fee', 'first_instance', 1.2, 1.2, 1.2, NULL, false, NULL, NULL, 70),
  ('3105', 'Terminsgebühr, Versäumnisurteil', 'fee', 'first_instance', 0.5, 0.5, 0.5, NULL, false, NULL, NULL, 80),
  ('3200', 'Verfahrensgebühr, Berufung', 'fee', 'appeal', 1.6, 1.6, 1.6, NULL, true, NULL, NULL, 90),
  ('3201', 'Verfahrensgebühr, Berufung, vorzeitige Beendigung', 'fee', 'appeal', 1.1, 1.1, 1.1, NULL, true, NULL, NULL, 100),
  ('3202', 'Terminsgebühr, Berufung', 'fee', 'appeal', 1.2, 1.2, 1.2, NULL, false, NULL, NULL, 110),
  ('3206', 'Verfahrensgebühr, Revision', 'fee', 'revision', 1.6, 1.6, 1.6, NULL, true, NULL, NULL, 120),
  ('3208', 'Verfahrensgebühr, Revision, beim BGH zugelassener Anwalt', 'fee', 'revision', 2.3, 2.3, 2.3, NULL, true, NULL, NULL, 130),
  ('3210', 'Terminsgebühr, Revision', 'fee', 'revision', 1.5, 1.5, 1.5, NULL, false, NULL, NULL, 140),
  -- 0.3 for each further client, together at most 2.0.
  ('1008', 'Erhöhung für weitere Auftraggeber', 'increase', NULL, NULL, 2.0, 0.3, NULL, false, NULL, NULL, 150),
  -- Half of the business fee, at most 0.75, on the value that went to court.
  ('Vorbem. 3 Abs. 4', 'Anrechnung der Geschäftsgebühr', 'credit', NULL, NULL, 0.75, 0.5, NULL, false, NULL, NULL, 160),
  ('7002', 'Pauschale für Post- und Telekommunikationsentgelte', 'expenses', NULL, NULL, NULL, NULL, NULL, false, 20, 20, 170),
  ('7008', 'Umsatzsteuer', 'vat', NULL, NULL, NULL, NULL, NULL, false, 19, NULL, 180)
ON CONFLICT (vv) DO UPDATE SET
  name = EXCLUDED.name, kind = EXCLUDED.kind, matter = EXCLUDED.matter,
  min_rate = EXCLUDED.min_rate, max_rate = EXCLUDED.max_rate,
  default_rate = EXCLUDED.default_rate, reason_above = EXCLUDED.reason_above,
  increasable = EXCLUDED.increasable, percent = EXCLUDED.percent, cap = EXCLUDED.cap,
  sort_order = EXCLUDED.sort_order;

COMMIT;
