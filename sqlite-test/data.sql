-- The sample account database. Create it with
--   sqlite3 sqlite-test/data.db < sqlite-test/data.sql
-- (scripts/run.sh does this when the file is missing or has no tables).
-- Tip paths are relative to the directory the service runs in: the top of
-- the tree.
CREATE TABLE account(
  id         INTEGER,
  name       TEXT,
  guid       TEXT,
  limitless  INTEGER,  -- not 0: never expires
  first_time INTEGER,  -- Unix seconds; kept but not used
  end_time   INTEGER,  -- Unix seconds; enabled while now is before it
  tip_text   TEXT,
  tip_path   TEXT,     -- file whose bytes the reply carries, base64-encoded
  tip_format TEXT,
  coffee     REAL,
  wechat     TEXT
);

INSERT INTO account VALUES
  (1, 'Limitless Lin', '6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161', 1,
   1700000000, 0, 'Welcome back', 'sqlite-test/tips/welcome.txt', 'text', 2.5, 'lin-wx'),
  (2, 'Expiring Eva', '0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f60', 0,
   CAST(strftime('%s', 'now') AS INTEGER),
   CAST(strftime('%s', 'now') AS INTEGER) + 30 * 86400,
   'Thirty days left', 'sqlite-test/tips/renew.txt', 'text', 0.000001, 'eva-wx'),
  (3, 'Expired Eli', '9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d', 0,
   1600000000, 1650000000, 'Please renew', 'sqlite-test/tips/renew.txt', 'text', 0, 'eli-wx'),
  (4, 'No Tip Noa', '2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7081', 1,
   1700000000, 0, 'No tip file', 'sqlite-test/tips/missing.txt', 'text', 1e21, 'noa-wx');
