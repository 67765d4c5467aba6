-- System document templates, shared by every tenant and read-only for them. Idempotent:
-- fixed ids, so that loading again brings the texts up to date and keeps one copy.
BEGIN;

INSERT INTO tarvo.document_templates (id, tenant_id, name, description, category, content,
  variables, is_system) VALUES
('5f0c1a2e-7b3d-4c1e-9a10-000000000001', NULL, 'Mandatsbestätigung',
 'Bestätigung der Mandatsübernahme an die Mandantschaft mit Aktenzeichen und Ansprechpartner.',
 'korrespondenz',
$tpl${{tenant.name}}
{{tenant.address}}

{{date.today_long}}

Unser Zeichen: {{case.number}}

Mandatsbestätigung: {{case.title}}

Sehr geehrte Damen und Herren,

vielen Dank für Ihr Vertrauen. Hiermit bestätigen wir, dass wir Ihre Vertretung in der oben genannten Angelegenheit übernommen haben.

Wir führen die Sache bei uns unter dem Aktenzeichen {{case.number}}. Bitte geben Sie dieses Zeichen bei jeder Zuschrift an, damit wir Ihre Nachricht sofort zuordnen können.

Soweit ein gerichtliches Verfahren bereits anhängig ist, wird es bei dem {{case.court}} unter dem Aktenzeichen {{case.court_ref}} geführt.

Für die weitere Bearbeitung bitten wir Sie, uns alle Unterlagen zu der Angelegenheit (Schriftverkehr, Verträge, Rechnungen, gerichtliche Schreiben mit Zustellungsumschlag) in Kopie zu übersenden. Gerichtliche Schreiben, die Ihnen unmittelbar zugehen, leiten Sie bitte unverzüglich an uns weiter und teilen uns das Datum der Zustellung mit, da hiervon Fristen abhängen.

Die Vergütung richtet sich nach dem Rechtsanwaltsvergütungsgesetz, soweit nichts anderes vereinbart ist.

Für Rückfragen stehen wir Ihnen jederzeit gern zur Verfügung.

Mit freundlichen Grüßen

{{tenant.name}}
$tpl$,
 '["tenant.name", "tenant.address", "date.today_long", "case.number", "case.title", "case.court", "case.court_ref"]',
 true),

('5f0c1a2e-7b3d-4c1e-9a10-000000000002', NULL, 'Antrag auf Fristverlängerung (§ 224 Abs. 2 ZPO)',
 'Antrag an das Gericht, die nächste offene Frist der Akte zu verlängern; erhebliche Gründe sind glaubhaft zu machen.',
 'schriftsatz',
$tpl${{tenant.name}}
{{tenant.address}}

An das
{{case.court}}

{{date.today}}

Aktenzeichen: {{case.court_ref}}
Unser Zeichen: {{case.number}}

In dem Rechtsstreit

{{party.claimant.name}}
Prozessbevollmächtigte: {{party.claimant.representative}}

gegen

{{party.defendant.name}}
Prozessbevollmächtigte: {{party.defendant.representative}}

beantragen wir,

die Frist „{{deadline.title}}“, die derzeit am {{deadline.due_date}} abläuft, gemäß § 224 Abs. 2 ZPO um drei Wochen zu verlängern.

Begründung:

Die Fristverlängerung ist aus erheblichen Gründen geboten. [Gründe darlegen, z. B. Arbeitsüberlastung des sachbearbeitenden Rechtsanwalts, noch ausstehende Informationen der Partei, Umfang und Schwierigkeit der Sache, laufende Vergleichsgespräche.]

Die Gründe werden, soweit erforderlich, anwaltlich versichert.

[Die Gegenseite hat der Verlängerung zugestimmt. / Eine Zustimmung der Gegenseite liegt nicht vor.]

Es handelt sich um den ersten Antrag auf Verlängerung dieser Frist.

Wir bitten um kurzfristige Mitteilung, ob dem Antrag entsprochen wird.

{{tenant.name}}

Rechtsanwältin / Rechtsanwalt
$tpl$,
 '["tenant.name", "tenant.address", "case.court", "date.today", "case.court_ref", "case.number", "party.claimant.name", "party.claimant.representative", "party.defendant.name", "party.defendant.representative", "deadline.title", "deadline.due_date"]',
 true),

('5f0c1a2e-7b3d-4c1e-9a10-000000000003', NULL, 'Klageerwiderung (Deckblatt)',
 'Rubrum, Vertretungsanzeige und Antrag auf Klageabweisung als Eingang der Klageerwiderung.',
 'schriftsatz',
$tpl${{tenant.name}}
{{tenant.address}}

An das
{{case.court}}

{{date.today}}

Aktenzeichen: {{case.court_ref}}
Unser Zeichen: {{case.number}}

KLAGEERWIDERUNG

In dem Rechtsstreit

{{party.claimant.name}}
– Kläger –

Prozessbevollmächtigte: {{party.claimant.representative}}

gegen

{{party.defendant.name}}
– Beklagter –

Prozessbevollmächtigte: {{tenant.name}}

wegen: {{case.title}}

zeigen wir an, dass wir den Beklagten vertreten. Namens und in Vollmacht des Beklagten werden wir beantragen,

1. die Klage abzuweisen;
2. dem Kläger die Kosten des Rechtsstreits aufzuerlegen;
3. das Urteil – notfalls gegen Sicherheitsleistung – für vorläufig vollstreckbar zu erklären und dem Beklagten nachzulassen, die Zwangsvollstreckung durch Sicherheitsleistung, die auch durch Bürgschaft einer deutschen Großbank oder Sparkasse erbracht werden kann, abzuwenden.

Einer Entscheidung durch den Einzelrichter stehen Gründe nicht entgegen. [Alternativ: Der Sache kommt besondere Schwierigkeit zu; die Übertragung auf den Einzelrichter wird nicht befürwortet.]

Begründung:

I. Sachverhalt

[...]

II. Rechtliche Würdigung

[...]

{{tenant.name}}

Rechtsanwältin / Rechtsanwalt
$tpl$,
 '["tenant.name", "tenant.address", "case.court", "date.today", "case.court_ref", "case.number", "party.claimant.name", "party.claimant.representative", "party.defendant.name", "case.title"]',
 true),

('5f0c1a2e-7b3d-4c1e-9a10-000000000004', NULL, 'Mandanteninformation: Zustellung des Urteils und Rechtsmittelfristen',
 'Schreiben an die Mandantschaft über das zugestellte Urteil mit Berufungs- und Berufungsbegründungsfrist und der Bitte um Weisung.',
 'korrespondenz',
$tpl${{tenant.name}}
{{tenant.address}}

{{date.today_long}}

Unser Zeichen: {{case.number}}

{{case.title}}
{{case.court}}, Aktenzeichen {{case.court_ref}}
Zustellung des Urteils – Rechtsmittelfristen

Sehr geehrte Damen und Herren,

in der oben genannten Sache ist uns das Urteil in dem Verfahren vor dem {{case.court}} zugestellt worden. Eine Abschrift fügen wir bei.

[Kurze Zusammenfassung des Ergebnisses: Die Klage wurde abgewiesen / Der Klage wurde stattgegeben / teilweise stattgegeben.]

Gegen das Urteil ist die Berufung statthaft, wenn der Wert des Beschwerdegegenstandes 600 Euro übersteigt oder das Gericht die Berufung zugelassen hat. Dabei gelten folgende Fristen:

- Berufungsfrist (§ 517 ZPO): einen Monat ab Zustellung des vollständigen Urteils, spätestens fünf Monate nach seiner Verkündung. Die Berufung muss innerhalb dieser Frist bei dem Berufungsgericht eingelegt werden; die Frist kann nicht verlängert werden.
- Berufungsbegründungsfrist (§ 520 Abs. 2 ZPO): zwei Monate ab Zustellung des vollständigen Urteils. Sie kann auf Antrag verlängert werden.

Wir haben die Fristen in unserem Fristenkalender notiert. Die nächste offene Frist in dieser Akte ist:

{{deadline.title}}: {{deadline.due_date}}

Wir bitten Sie, uns möglichst bald, spätestens jedoch zwei Wochen vor Ablauf der Berufungsfrist, mitzuteilen, ob Berufung eingelegt werden soll. Gern erörtern wir mit Ihnen die Erfolgsaussichten und die Kosten eines Berufungsverfahrens in einem Gespräch.

Erhalten wir bis dahin keine Weisung, legen wir kein Rechtsmittel ein; das Urteil wird dann mit Ablauf der Frist rechtskräftig.

Mit freundlichen Grüßen

{{tenant.name}}
$tpl$,
 '["tenant.name", "tenant.address", "date.today_long", "case.number", "case.title", "case.court", "case.court_ref", "deadline.title", "deadline.due_date"]',
 true),

('5f0c1a2e-7b3d-4c1e-9a10-000000000005', NULL, 'UPC cover letter',
 'English cover letter to the Unified Patent Court accompanying a written pleading.',
 'schriftsatz',
$tpl${{tenant.name}}
{{tenant.address}}

Unified Patent Court
{{case.court}}

{{date.today}}

Action No.: {{case.court_ref}}
Our reference: {{case.number}}

{{party.claimant.name}} v. {{party.defendant.name}}
{{case.title}}

Dear Sir or Madam,

on behalf of our client we hereby lodge the enclosed pleading in the above proceedings through the Court's case management system.

The following documents are enclosed:

1. [Pleading]
2. [Exhibits, numbered according to the list of exhibits]
3. [Translations, where required]

The time limit for this pleading ({{deadline.title}}) expires on {{deadline.due_date}}.

Should the Court require anything further, please do not hesitate to contact us.

Yours faithfully,

{{tenant.name}}

Representative
$tpl$,
 '["tenant.name", "tenant.address", "case.court", "date.today", "case.court_ref", "case.number", "party.claimant.name", "party.defendant.name", "case.title", "deadline.title", "deadline.due_date"]',
 true)
ON CONFLICT (id) DO UPDATE SET tenant_id = NULL, name = EXCLUDED.name,
  description = EXCLUDED.description, category = EXCLUDED.category, content = EXCLUDED.content,
  variables = EXCLUDED.variables, is_system = true, updated_at = now();

COMMIT;
