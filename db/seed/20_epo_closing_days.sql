-- Days on which at least one filing office of the EPO (Munich, The Hague, Berlin) is closed,
-- filed under the calendar EPO, as the office published them. A year is declared complete
-- in holiday_calendar_years only when its whole list was published; dates in other years
-- are flagged to the user. Saturdays and Sundays are closed anyway and are not listed.
-- Idempotent: loading twice leaves one copy.
BEGIN;

INSERT INTO tarvo.holidays (date, name, country, state, holiday_type, calendar) VALUES
  -- 2020: notice of 14 November 2019 (OJ EPO 2019, A97)
  ('2020-01-01', 'New Year''s Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-01-06', 'Epiphany', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-04-10', 'Good Friday', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-04-13', 'Easter Monday', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-04-27', 'King''s Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-05-01', 'Labour Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-05-05', 'Liberation Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-05-21', 'Ascension Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-06-01', 'Whit Monday', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-06-11', 'Corpus Christi', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-12-24', 'Christmas Eve', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-12-25', 'Christmas Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-12-28', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-12-29', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-12-30', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2020-12-31', 'New Year''s Eve', 'EPO', NULL, 'closure', 'EPO'),
  -- 2023: the office's holidays of Munich, The Hague and Berlin for 2023
  ('2023-01-06', 'Epiphany', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-03-08', 'International Women''s Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-04-07', 'Good Friday', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-04-10', 'Easter Monday', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-04-27', 'King''s Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-05-01', 'Labour Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-05-05', 'Liberation Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-05-18', 'Ascension Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-05-29', 'Whit Monday', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-06-08', 'Corpus Christi', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-08-15', 'Assumption Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-10-03', 'Day of German Unity', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-11-01', 'All Saints'' Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-12-25', 'Christmas Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-12-26', 'Boxing Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-12-27', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-12-28', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2023-12-29', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  -- 2024 (not complete: the Munich office's holidays and the closure of 24 December 2024
  -- to 1 January 2025)
  ('2024-01-01', 'New Year''s Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-03-29', 'Good Friday', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-04-01', 'Easter Monday', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-05-01', 'Labour Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-05-09', 'Ascension Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-05-20', 'Whit Monday', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-05-30', 'Corpus Christi', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-08-15', 'Assumption Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-10-03', 'Day of German Unity', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-11-01', 'All Saints'' Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-12-24', 'Christmas Eve', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-12-25', 'Christmas Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-12-26', 'Boxing Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-12-27', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-12-30', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2024-12-31', 'New Year''s Eve', 'EPO', NULL, 'closure', 'EPO'),
  ('2025-01-01', 'New Year''s Day', 'EPO', NULL, 'closure', 'EPO'),
  -- 2025 and 2026 (not complete): closed from 24 December 2025 to 1 January 2026
  ('2025-12-24', 'Christmas Eve', 'EPO', NULL, 'closure', 'EPO'),
  ('2025-12-25', 'Christmas Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2025-12-26', 'Boxing Day', 'EPO', NULL, 'closure', 'EPO'),
  ('2025-12-29', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2025-12-30', 'Bridging day', 'EPO', NULL, 'closure', 'EPO'),
  ('2025-12-31', 'New Year''s Eve', 'EPO', NULL, 'closure', 'EPO'),
  ('2026-01-01', 'New Year''s Day', 'EPO', NULL, 'closure', 'EPO')
ON CONFLICT DO NOTHING;

INSERT INTO tarvo.holiday_calendar_years (calendar, year, source) VALUES
  ('EPO', 2020, 'Notice of the EPO of 14 November 2019 (OJ EPO 2019, A97)'),
  ('EPO', 2023, 'Office holidays of the EPO 2023: Munich, The Hague, Berlin')
ON CONFLICT (calendar, year) DO UPDATE SET source = EXCLUDED.source;

COMMIT;
