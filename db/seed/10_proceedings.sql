-- Proceeding types and their rule trees. Idempotent: loading twice leaves one copy.
-- Rule ids are fixed so that conditions, spawns and stored deadlines keep pointing at them.
BEGIN;

INSERT INTO tarvo.proceeding_types (code, name, description, jurisdiction, default_color, sort_order, is_active, default_calendar) VALUES
  ('upc_infringement', 'UPC infringement action', 'Written procedure from service of the statement of claim (trigger: service of the statement of claim).', 'UPC', '#1f6feb', 10, true, 'DE'),
  ('upc_revocation', 'UPC revocation action', 'Written procedure from service of the statement for revocation (trigger: service of the statement for revocation).', 'UPC', '#0e7490', 20, true, 'DE'),
  ('upc_appeal', 'UPC appeal', 'Appeal to the Court of Appeal (trigger: service of the decision).', 'UPC', '#6d28d9', 30, true, 'UPC-COA'),
  ('upc_oral_hearing', 'UPC oral hearing', 'Steps before the oral hearing (trigger: date of the oral hearing).', 'UPC', '#a21caf', 40, true, 'DE'),
  ('de_zpo_first_instance', 'Zivilprozess erster Instanz', 'Schriftliches Vorverfahren (Auslöser: Zustellung der Klage).', 'DE', '#15803d', 50, true, 'DE'),
  ('de_zpo_versaeumnisurteil', 'Einspruch gegen Versäumnisurteil', 'Auslöser: Zustellung des Versäumnisurteils.', 'DE', '#4d7c0f', 60, true, 'DE'),
  ('de_zpo_berufung', 'Berufung', 'Berufung zum Oberlandesgericht oder Landgericht (Auslöser: Zustellung des vollständigen Urteils).', 'DE', '#b45309', 70, true, 'DE'),
  ('de_zpo_revision', 'Revision', 'Revision zum Bundesgerichtshof (Auslöser: Zustellung des vollständigen Urteils).', 'DE', '#b91c1c', 80, true, 'DE'),
  ('de_zpo_nichtzulassungsbeschwerde', 'Nichtzulassungsbeschwerde', 'Beschwerde gegen die Nichtzulassung der Revision (Auslöser: Zustellung des vollständigen Urteils).', 'DE', '#9f1239', 90, true, 'DE'),
  ('de_zpo_sofortige_beschwerde', 'Sofortige Beschwerde', 'Auslöser: Zustellung der Entscheidung.', 'DE', '#854d0e', 100, true, 'DE'),
  ('de_zpo_rechtsbeschwerde', 'Rechtsbeschwerde', 'Rechtsbeschwerde zum Bundesgerichtshof (Auslöser: Zustellung des Beschlusses).', 'DE', '#7c2d12', 105, true, 'DE'),
  ('de_bpatg_nichtigkeit', 'Patentnichtigkeitsklage (BPatG)', 'Nichtigkeitsverfahren vor dem Bundespatentgericht (Auslöser: Zustellung der Nichtigkeitsklage).', 'DE', '#0f766e', 110, true, 'DE'),
  ('de_bgh_nichtigkeitsberufung', 'Berufung zum BGH (Nichtigkeitsverfahren)', 'Berufung gegen das Urteil des Bundespatentgerichts (Auslöser: Zustellung des vollständigen Urteils).', 'DE', '#115e59', 120, true, 'DE'),
  ('epo_opposition', 'EPO opposition', 'Opposition against a European patent (trigger: publication of the mention of the grant).', 'EPO', '#1d4ed8', 130, true, 'EPO'),
  ('epo_appeal', 'EPO appeal', 'Appeal against a decision of the EPO (trigger: notification of the decision).', 'EPO', '#3730a3', 140, true, 'EPO')
ON CONFLICT (code) DO UPDATE SET name = EXCLUDED.name, description = EXCLUDED.description,
  jurisdiction = EXCLUDED.jurisdiction, default_color = EXCLUDED.default_color,
  sort_order = EXCLUDED.sort_order, is_active = EXCLUDED.is_active,
  default_calendar = EXCLUDED.default_calendar;

INSERT INTO tarvo.deadline_rules (id, proceeding_type_id, parent_id, code, name, primary_party,
  is_mandatory, duration_value, duration_unit, timing, rule_code, deadline_notes, sequence_order,
  condition_rule_id, alt_duration_value, alt_duration_unit, alt_rule_code, is_spawn, spawn_label,
  is_active)
SELECT v.id::uuid, t.id, v.parent_id::uuid, v.code, v.name, v.primary_party, v.is_mandatory,
  v.duration_value, v.duration_unit, v.timing, v.rule_code, v.deadline_notes, v.sequence_order,
  v.condition_rule_id::uuid, v.alt_duration_value, v.alt_duration_unit, v.alt_rule_code, v.is_spawn,
  v.spawn_label, true
FROM (VALUES
  -- upc_infringement
  ('5eed0001-0000-4000-8000-000000000001', 'upc_infringement', NULL, 'preliminary_objection', 'Preliminary objection', 'defendant', false, 1, 'months', NULL, 'R. 19.1 RoP', NULL, 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0001-0000-4000-8000-000000000002', 'upc_infringement', NULL, 'statement_of_defence', 'Statement of defence', 'defendant', true, 3, 'months', NULL, 'R. 23 RoP', 'Any counterclaim for revocation is filed with the statement of defence (R. 25 RoP).', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0001-0000-4000-8000-000000000003', 'upc_infringement', '5eed0001-0000-4000-8000-000000000002', 'reply_to_defence', 'Reply to the statement of defence', 'claimant', false, 2, 'months', NULL, 'R. 29(b) RoP', 'Applies when no counterclaim for revocation was filed; with a counterclaim the reply is part of the defence to the counterclaim (R. 29(a) RoP).', 30,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0001-0000-4000-8000-000000000004', 'upc_infringement', '5eed0001-0000-4000-8000-000000000003', 'rejoinder', 'Rejoinder to the reply', 'defendant', false, 1, 'months', NULL, 'R. 29(c) RoP', 'Counted from service of the reply.', 40,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0001-0000-4000-8000-000000000005', 'upc_infringement', '5eed0001-0000-4000-8000-000000000002', 'defence_to_counterclaim', 'Defence to the counterclaim for revocation, with reply and any application to amend the patent', 'claimant', true, 2, 'months', NULL, 'R. 29(a) RoP', 'Counted from service of the statement of defence with the counterclaim.', 50,
   NULL, NULL::integer, NULL, NULL, true, 'Counterclaim for revocation'),
  ('5eed0001-0000-4000-8000-000000000006', 'upc_infringement', '5eed0001-0000-4000-8000-000000000005', 'reply_to_defence_to_counterclaim', 'Reply to the defence to the counterclaim, rejoinder and defence to the application to amend', 'defendant', false, 2, 'months', NULL, 'R. 29(d), R. 32.1 RoP', 'Counted from service of the defence to the counterclaim.', 60,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0001-0000-4000-8000-000000000007', 'upc_infringement', '5eed0001-0000-4000-8000-000000000006', 'rejoinder_on_counterclaim', 'Rejoinder on the counterclaim and reply on the application to amend', 'claimant', false, 1, 'months', NULL, 'R. 29(e), R. 32.2 RoP', 'Counted from service of the reply to the defence to the counterclaim.', 70,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0001-0000-4000-8000-000000000008', 'upc_infringement', '5eed0001-0000-4000-8000-000000000001', 'comments_on_preliminary_objection', 'Comments on the preliminary objection', 'claimant', false, 14, 'days', NULL, 'R. 19.5 RoP', 'Counted from service of the preliminary objection.', 15,
   NULL, NULL::integer, NULL, NULL, true, 'Preliminary objection lodged'),
  ('5eed0001-0000-4000-8000-000000000009', 'upc_infringement', '5eed0001-0000-4000-8000-000000000007', 'rejoinder_on_amendment', 'Rejoinder to the reply on the application to amend', 'defendant', false, 1, 'months', NULL, 'R. 32.3 RoP', 'Counted from service of the reply on the application to amend (R. 32.2 RoP).', 80,
   NULL, NULL::integer, NULL, NULL, true, 'Application to amend the patent'),
  -- upc_revocation
  ('5eed0002-0000-4000-8000-000000000001', 'upc_revocation', NULL, 'defence_to_revocation', 'Defence to revocation, with any application to amend and any counterclaim for infringement', 'defendant', true, 2, 'months', NULL, 'R. 49.1 RoP', NULL, 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0002-0000-4000-8000-000000000002', 'upc_revocation', '5eed0002-0000-4000-8000-000000000001', 'reply_to_defence', 'Reply to the defence to revocation', 'claimant', false, 2, 'months', NULL, 'R. 51 RoP', 'Counted from service of the defence.', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0002-0000-4000-8000-000000000003', 'upc_revocation', '5eed0002-0000-4000-8000-000000000002', 'rejoinder', 'Rejoinder to the reply', 'defendant', false, 1, 'months', NULL, 'R. 52 RoP', 'Counted from service of the reply.', 30,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0002-0000-4000-8000-000000000004', 'upc_revocation', NULL, 'preliminary_objection', 'Preliminary objection', 'defendant', false, 1, 'months', NULL, 'R. 48, R. 19.1 RoP', 'Within one month of service of the statement for revocation.', 5,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0002-0000-4000-8000-000000000005', 'upc_revocation', '5eed0002-0000-4000-8000-000000000004', 'comments_on_preliminary_objection', 'Comments on the preliminary objection', 'claimant', false, 14, 'days', NULL, 'R. 48, R. 19.5 RoP', 'Counted from service of the preliminary objection.', 6,
   NULL, NULL::integer, NULL, NULL, true, 'Preliminary objection lodged'),
  ('5eed0002-0000-4000-8000-000000000006', 'upc_revocation', '5eed0002-0000-4000-8000-000000000003', 'rejoinder_on_amendment', 'Rejoinder to the reply on the application to amend', 'claimant', false, 1, 'months', NULL, 'R. 55, R. 43.3, R. 32.3 RoP', 'The defence to an application to amend comes with the reply (R. 51), the reply on it with the rejoinder (R. 52); counted from service of that reply.', 40,
   NULL, NULL::integer, NULL, NULL, true, 'Application to amend the patent'),
  ('5eed0002-0000-4000-8000-000000000007', 'upc_revocation', '5eed0002-0000-4000-8000-000000000001', 'defence_to_counterclaim_for_infringement', 'Defence to the counterclaim for infringement', 'claimant', true, 2, 'months', NULL, 'R. 43.4, R. 56.1 RoP', 'Counted from service of the defence to revocation with the counterclaim for infringement.', 50,
   NULL, NULL::integer, NULL, NULL, true, 'Counterclaim for infringement'),
  ('5eed0002-0000-4000-8000-000000000008', 'upc_revocation', '5eed0002-0000-4000-8000-000000000007', 'reply_on_counterclaim_for_infringement', 'Reply to the defence to the counterclaim for infringement', 'defendant', false, 1, 'months', NULL, 'R. 56.3 RoP', 'Counted from service of the defence to the counterclaim for infringement.', 60,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0002-0000-4000-8000-000000000009', 'upc_revocation', '5eed0002-0000-4000-8000-000000000008', 'rejoinder_on_counterclaim_for_infringement', 'Rejoinder on the counterclaim for infringement', 'claimant', false, 1, 'months', NULL, 'R. 56.4 RoP', 'Counted from service of the reply.', 70,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- upc_appeal
  ('5eed0003-0000-4000-8000-000000000001', 'upc_appeal', NULL, 'statement_of_appeal', 'Statement of appeal', 'appellant', true, 2, 'months', NULL, 'R. 224.1(a) RoP', 'Appeals against orders under R. 220.1(c) RoP and decisions under R. 220.2 and R. 221.3 RoP: 15 days (R. 224.1(b) RoP); set the condition of this step for such an order.', 10,
   '5eed0003-0000-4000-8000-000000000001', 15, 'days', 'R. 224.1(b) RoP', false, NULL),
  ('5eed0003-0000-4000-8000-000000000002', 'upc_appeal', NULL, 'statement_of_grounds', 'Statement of grounds of appeal', 'appellant', true, 4, 'months', NULL, 'R. 224.2(a) RoP', 'Counted from service of the decision, not of the statement of appeal. 15 days in the cases of R. 224.1(b) RoP.', 20,
   '5eed0003-0000-4000-8000-000000000001', 15, 'days', 'R. 224.2(b) RoP', false, NULL),
  ('5eed0003-0000-4000-8000-000000000003', 'upc_appeal', '5eed0003-0000-4000-8000-000000000002', 'statement_of_response', 'Statement of response, with any cross-appeal', 'respondent', false, 3, 'months', NULL, 'R. 235.1 RoP', 'Counted from service of the statement of grounds of appeal. 15 days in the cases of R. 224.1(b) RoP (R. 235.2 RoP).', 30,
   '5eed0003-0000-4000-8000-000000000001', 15, 'days', 'R. 235.2 RoP', false, NULL),
  ('5eed0003-0000-4000-8000-000000000004', 'upc_appeal', '5eed0003-0000-4000-8000-000000000003', 'reply_to_cross_appeal', 'Reply to the cross-appeal', 'appellant', false, 2, 'months', NULL, 'R. 238.1 RoP', 'Counted from service of the cross-appeal. 15 days in the cases of R. 224.1(b) RoP (R. 238.2 RoP).', 40,
   '5eed0003-0000-4000-8000-000000000001', 15, 'days', 'R. 238.2 RoP', true, 'Cross-appeal'),
  ('5eed0003-0000-4000-8000-000000000005', 'upc_appeal', NULL, 'application_for_costs', 'Application for a cost decision', 'successful party', false, 1, 'months', NULL, 'R. 151 RoP', 'The successful party applies within one month of service of the decision on the merits; not a step of the appeal itself.', 50,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- upc_oral_hearing
  ('5eed0004-0000-4000-8000-000000000001', 'upc_oral_hearing', NULL, 'request_interpretation', 'Request for simultaneous interpretation at the oral hearing', 'party', false, 1, 'months', 'before', 'R. 109.1 RoP', 'Counted backwards from the oral hearing; a non-working day moves the last day earlier.', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0004-0000-4000-8000-000000000002', 'upc_oral_hearing', NULL, 'notice_own_interpreter', 'Notice of an interpreter at the party''s own expense', 'party', false, 2, 'weeks', 'before', 'R. 109.4 RoP', 'Counted backwards from the oral hearing; a non-working day moves the last day earlier.', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- de_zpo_first_instance
  ('5eed0005-0000-4000-8000-000000000001', 'de_zpo_first_instance', NULL, 'verteidigungsanzeige', 'Verteidigungsanzeige', 'Beklagter', true, 2, 'weeks', NULL, '§ 276 Abs. 1 S. 1 ZPO', 'Notfrist. Bei Zustellung im Ausland beträgt die Frist einen Monat (§ 276 Abs. 1 S. 3 ZPO); dafür die Bedingung dieses Schritts setzen.', 10,
   '5eed0005-0000-4000-8000-000000000001', 1, 'months', '§ 276 Abs. 1 S. 3 ZPO', false, NULL),
  ('5eed0005-0000-4000-8000-000000000002', 'de_zpo_first_instance', '5eed0005-0000-4000-8000-000000000001', 'klageerwiderung', 'Klageerwiderung', 'Beklagter', true, 2, 'weeks', NULL, '§ 276 Abs. 1 S. 2 ZPO', 'Vom Gericht gesetzte Frist von mindestens zwei Wochen nach Ablauf der Frist zur Verteidigungsanzeige; hier ist das gesetzliche Mindestmaß eingetragen. Maßgeblich ist die gerichtliche Verfügung.', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- de_zpo_versaeumnisurteil
  ('5eed0006-0000-4000-8000-000000000001', 'de_zpo_versaeumnisurteil', NULL, 'einspruch', 'Einspruch gegen das Versäumnisurteil', 'Beklagter', true, 2, 'weeks', NULL, '§ 339 Abs. 1 ZPO', 'Notfrist. Muss das Versäumnisurteil im Ausland zugestellt werden, beträgt die Frist einen Monat (§ 339 Abs. 2 ZPO); dafür die Bedingung dieses Schritts setzen.', 10,
   '5eed0006-0000-4000-8000-000000000001', 1, 'months', '§ 339 Abs. 2 ZPO', false, NULL),
  -- de_zpo_berufung
  ('5eed0007-0000-4000-8000-000000000001', 'de_zpo_berufung', NULL, 'berufung', 'Berufung', 'Berufungskläger', true, 1, 'months', NULL, '§ 517 ZPO', 'Notfrist. Die Frist beginnt mit der Zustellung, spätestens mit Ablauf von fünf Monaten nach der Verkündung (§ 517 ZPO): ohne Zustellung endet sie sechs Monate nach der Verkündung.', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0007-0000-4000-8000-000000000002', 'de_zpo_berufung', NULL, 'berufungsbegruendung', 'Berufungsbegründung', 'Berufungskläger', true, 2, 'months', NULL, '§ 520 Abs. 2 ZPO', 'Ab Zustellung des vollständigen Urteils, nicht ab Einlegung der Berufung; die Frist beginnt spätestens mit Ablauf von fünf Monaten nach der Verkündung und endet dann sieben Monate nach der Verkündung (§ 520 Abs. 2 S. 1 ZPO). Verlängerung auf Antrag (§ 520 Abs. 2 S. 2, 3 ZPO).', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- de_zpo_revision
  ('5eed0008-0000-4000-8000-000000000001', 'de_zpo_revision', NULL, 'revision', 'Revision', 'Revisionskläger', true, 1, 'months', NULL, '§ 548 ZPO', 'Notfrist. Beginnt mit der Zustellung, spätestens mit Ablauf von fünf Monaten nach der Verkündung: ohne Zustellung endet sie sechs Monate nach der Verkündung.', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0008-0000-4000-8000-000000000002', 'de_zpo_revision', NULL, 'revisionsbegruendung', 'Revisionsbegründung', 'Revisionskläger', true, 2, 'months', NULL, '§ 551 Abs. 2 ZPO', 'Ab Zustellung des vollständigen Urteils, nicht ab Einlegung der Revision; beginnt spätestens mit Ablauf von fünf Monaten nach der Verkündung und endet dann sieben Monate nach der Verkündung (§ 551 Abs. 2 S. 3 ZPO). Verlängerung auf Antrag (§ 551 Abs. 2 S. 5, 6 ZPO).', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0008-0000-4000-8000-000000000003', 'de_zpo_revision', '5eed0008-0000-4000-8000-000000000002', 'anschlussrevision', 'Anschlussrevision', 'Revisionsbeklagter', false, 1, 'months', NULL, '§ 554 Abs. 2 S. 2 ZPO', 'Bis zum Ablauf eines Monats nach Zustellung der Revisionsbegründung: deren Zustelldatum als Anker der Revisionsbegründung eintragen.', 30,
   NULL, NULL::integer, NULL, NULL, true, 'Anschlussrevision'),
  -- de_zpo_nichtzulassungsbeschwerde
  ('5eed0009-0000-4000-8000-000000000001', 'de_zpo_nichtzulassungsbeschwerde', NULL, 'nichtzulassungsbeschwerde', 'Nichtzulassungsbeschwerde', 'Beschwerdeführer', true, 1, 'months', NULL, '§ 544 Abs. 3 ZPO', 'Notfrist; spätestens bis zum Ablauf von sechs Monaten nach der Verkündung (§ 544 Abs. 3 ZPO).', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0009-0000-4000-8000-000000000002', 'de_zpo_nichtzulassungsbeschwerde', NULL, 'nzb_begruendung', 'Begründung der Nichtzulassungsbeschwerde', 'Beschwerdeführer', true, 2, 'months', NULL, '§ 544 Abs. 4 ZPO', 'Ab Zustellung des vollständigen Urteils; spätestens bis zum Ablauf von sieben Monaten nach der Verkündung (§ 544 Abs. 4 S. 1 ZPO).', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0009-0000-4000-8000-000000000003', 'de_zpo_nichtzulassungsbeschwerde', '5eed0009-0000-4000-8000-000000000002', 'zulassung_zugestellt', 'Zustellung des Beschlusses über die Zulassung der Revision', 'Beschwerdeführer', false, 0, 'days', NULL, '§ 544 Abs. 8 S. 3 ZPO', 'Kein Fristende: das Zustelldatum des Zulassungsbeschlusses als Anker dieses Schritts eintragen.', 30,
   NULL, NULL::integer, NULL, NULL, true, 'Revision zugelassen'),
  ('5eed0009-0000-4000-8000-000000000004', 'de_zpo_nichtzulassungsbeschwerde', '5eed0009-0000-4000-8000-000000000003', 'revisionsbegruendung_nach_zulassung', 'Revisionsbegründung nach Zulassung', 'Beschwerdeführer', true, 2, 'months', NULL, '§ 544 Abs. 8 S. 3, § 551 Abs. 2 ZPO', 'Mit der Zustellung des Zulassungsbeschlusses beginnt die Revisionsbegründungsfrist; das Beschwerdeverfahren wird als Revisionsverfahren fortgesetzt.', 40,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- de_zpo_sofortige_beschwerde
  ('5eed0010-0000-4000-8000-000000000001', 'de_zpo_sofortige_beschwerde', NULL, 'sofortige_beschwerde', 'Sofortige Beschwerde', 'Beschwerdeführer', true, 2, 'weeks', NULL, '§ 569 Abs. 1 ZPO', 'Notfrist.', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0015-0000-4000-8000-000000000001', 'de_zpo_rechtsbeschwerde', NULL, 'rechtsbeschwerde', 'Rechtsbeschwerde', 'Rechtsbeschwerdeführer', true, 1, 'months', NULL, '§ 575 Abs. 1 ZPO', 'Notfrist ab Zustellung des Beschlusses.', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0015-0000-4000-8000-000000000002', 'de_zpo_rechtsbeschwerde', NULL, 'rechtsbeschwerde_begruendung', 'Begründung der Rechtsbeschwerde', 'Rechtsbeschwerdeführer', true, 1, 'months', NULL, '§ 575 Abs. 2 ZPO', 'Ab Zustellung der angefochtenen Entscheidung, nicht ab Einlegung; Verlängerung nach § 575 Abs. 2 S. 3 ZPO mit § 551 Abs. 2 S. 5, 6 ZPO.', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- de_bpatg_nichtigkeit
  ('5eed0011-0000-4000-8000-000000000001', 'de_bpatg_nichtigkeit', NULL, 'widerspruch', 'Widerspruch gegen die Nichtigkeitsklage', 'Beklagter', true, 1, 'months', NULL, '§ 82 Abs. 1 PatG', 'Ohne rechtzeitigen Widerspruch kann ohne mündliche Verhandlung entschieden werden (§ 82 Abs. 2 PatG).', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0011-0000-4000-8000-000000000002', 'de_bpatg_nichtigkeit', NULL, 'widerspruchsbegruendung', 'Begründung des Widerspruchs', 'Beklagter', false, 2, 'months', NULL, '§ 82 Abs. 3 PatG', 'Ab Zustellung der Klage; auf Antrag um bis zu einen Monat verlängerbar.', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- de_bgh_nichtigkeitsberufung
  ('5eed0012-0000-4000-8000-000000000001', 'de_bgh_nichtigkeitsberufung', NULL, 'berufung_bgh', 'Berufung zum Bundesgerichtshof', 'Berufungskläger', true, 1, 'months', NULL, '§ 110 Abs. 3 PatG', 'Ab Zustellung des vollständigen Urteils, spätestens mit Ablauf von fünf Monaten nach der Verkündung.', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0012-0000-4000-8000-000000000002', 'de_bgh_nichtigkeitsberufung', NULL, 'berufungsbegruendung_bgh', 'Berufungsbegründung', 'Berufungskläger', true, 3, 'months', NULL, '§ 112 Abs. 2 PatG', 'Ab Zustellung des vollständigen Urteils, nicht ab Einlegung der Berufung; spätestens mit Ablauf von fünf Monaten nach der Verkündung. Verlängerung auf Antrag (§ 112 Abs. 2 S. 3 PatG).', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- epo_opposition
  ('5eed0013-0000-4000-8000-000000000001', 'epo_opposition', NULL, 'notice_of_opposition', 'Notice of opposition', 'opponent', false, 9, 'months', NULL, 'Art. 99(1) EPC', 'A period ending on a day on which at least one filing office of the EPO is closed runs to the first day on which all of them are open (R. 134(1) EPC). Since 1.11.2023 a document of the EPO counts as notified on the date it bears (R. 126(2) EPC).', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0013-0000-4000-8000-000000000002', 'epo_opposition', '5eed0013-0000-4000-8000-000000000001', 'proprietor_reply', 'Reply of the proprietor to the notice of opposition', 'proprietor', false, 4, 'months', NULL, 'R. 79(1) EPC', 'The Opposition Division sets the period in its communication, usually four months. The date here is a default, four months from the end of the opposition period: take the date from the communication.', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  -- epo_appeal
  ('5eed0014-0000-4000-8000-000000000001', 'epo_appeal', NULL, 'notice_of_appeal', 'Notice of appeal', 'appellant', true, 2, 'months', NULL, 'Art. 108 EPC', 'A period ending on a day on which at least one filing office of the EPO is closed runs to the first day on which all of them are open (R. 134(1) EPC). Since 1.11.2023 a document of the EPO counts as notified on the date it bears (R. 126(2) EPC).', 10,
   NULL, NULL::integer, NULL, NULL, false, NULL),
  ('5eed0014-0000-4000-8000-000000000002', 'epo_appeal', NULL, 'statement_of_grounds', 'Statement of grounds of appeal', 'appellant', true, 4, 'months', NULL, 'Art. 108 EPC', 'Counted from notification of the decision, not from the notice of appeal; since 1.11.2023 a decision counts as notified on the date it bears (R. 126(2) EPC). A period ending on a day on which at least one filing office of the EPO is closed runs to the first day on which all of them are open (R. 134(1) EPC).', 20,
   NULL, NULL::integer, NULL, NULL, false, NULL)
) AS v (id, type_code, parent_id, code, name, primary_party, is_mandatory, duration_value,
  duration_unit, timing, rule_code, deadline_notes, sequence_order, condition_rule_id,
  alt_duration_value, alt_duration_unit, alt_rule_code, is_spawn, spawn_label)
JOIN tarvo.proceeding_types t ON t.code = v.type_code
ON CONFLICT (id) DO UPDATE SET proceeding_type_id = EXCLUDED.proceeding_type_id,
  parent_id = EXCLUDED.parent_id, code = EXCLUDED.code, name = EXCLUDED.name,
  primary_party = EXCLUDED.primary_party, is_mandatory = EXCLUDED.is_mandatory,
  duration_value = EXCLUDED.duration_value, duration_unit = EXCLUDED.duration_unit,
  timing = EXCLUDED.timing, rule_code = EXCLUDED.rule_code, deadline_notes = EXCLUDED.deadline_notes,
  sequence_order = EXCLUDED.sequence_order, condition_rule_id = EXCLUDED.condition_rule_id,
  alt_duration_value = EXCLUDED.alt_duration_value, alt_duration_unit = EXCLUDED.alt_duration_unit,
  alt_rule_code = EXCLUDED.alt_rule_code, is_spawn = EXCLUDED.is_spawn,
  spawn_label = EXCLUDED.spawn_label, is_active = EXCLUDED.is_active, updated_at = now();

COMMIT;
