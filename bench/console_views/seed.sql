-- Seeds the console list benchmark: one company with 100 users and 10
-- workspaces, 100,000 packages, each with one file, an upload package job
-- and an upload file job, all started within the last 100,000 seconds.
-- Applied after deploy/sql/platform.sql to an empty database; the row
-- numbers come from MariaDB's sequence tables (seq_1_to_N).
INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, project_max_segs_num,
  project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, package_delete_expire,
  system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at, system_id)
VALUES ('3.1.0', 1, 100, 'bench', 10, 1, 10, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, 'console-bench', 'private',
  'http://127.0.0.1', UTC_TIMESTAMP(), 'bench-system-id');
INSERT INTO auth_user (id, password, is_superuser, username, email, date_joined)
VALUES (1, 'x', 1, 'root', 'root@example.com', UTC_TIMESTAMP());
INSERT INTO company (id, name, account_quota, storage_quota, expired_at, create_at, update_at)
VALUES ('bc0000000000000000000001', 'BenchCo', 1000, 0, UTC_TIMESTAMP() + INTERVAL 1 YEAR, UTC_TIMESTAMP(), UTC_TIMESTAMP());

INSERT INTO `user` (user_id, user_name, password, email, account, company, company_id, company_role, create_at, update_at)
SELECT CONCAT('bu', LPAD(n, 22, '0')), CONCAT('user', n), 'x', CONCAT('user', n, '@bench.test'), CONCAT('acc', n),
  'BenchCo', 'bc0000000000000000000001', IF(n = 0, 3, 0), UTC_TIMESTAMP(), UTC_TIMESTAMP() FROM (SELECT seq AS n FROM seq_0_to_99) s;

INSERT INTO project (id, name, creater, company_id, create_at, update_at)
SELECT CONCAT('bw', LPAD(n, 22, '0')), CONCAT('workspace', n), 'bu0000000000000000000000', 'bc0000000000000000000001',
  UTC_TIMESTAMP(), UTC_TIMESTAMP() FROM (SELECT seq AS n FROM seq_0_to_9) s;

INSERT INTO package (id, project_id, title, notes, num_files, num_files_file, size, origin_size, is_closed, is_deleted,
  create_at, update_at)
SELECT CONCAT('bp', LPAD(n, 22, '0')), CONCAT('bw', LPAD(n MOD 10, 22, '0')), CONCAT('package ', n), '', 1, 1,
  n * 1024, n * 1024, 1, 0, UTC_TIMESTAMP() - INTERVAL n SECOND, UTC_TIMESTAMP() - INTERVAL n SECOND
  FROM (SELECT seq AS n FROM seq_1_to_100000) s;

INSERT INTO package_job (id, package_id, operation, user_id, state, start_at, finish_at, finished_times, create_at,
  update_at, transmission_type)
SELECT CONCAT('bj', SUBSTR(id, 3)), id, 1, CONCAT('bu', LPAD(CAST(SUBSTR(id, 3) AS UNSIGNED) MOD 100, 22, '0')), 2,
  create_at, create_at + INTERVAL 90 SECOND, 1, create_at, create_at, 1 FROM package;

INSERT INTO file (id, package_id, project_id, name, path, type, size, origin_size, num_segs, seg_avg_size,
  create_at, update_at)
SELECT CONCAT('bf', SUBSTR(id, 3)), id, project_id, CONCAT('file', SUBSTR(id, 17), '.bin'), '/', 1, size, size, 1,
  size, create_at, create_at FROM package;

INSERT INTO file_job (id, file_id, operation, user_id, package_id, start_at, finish_at, finished_size, state,
  create_at, update_at, transmission_type)
SELECT CONCAT('bk', SUBSTR(id, 3)), CONCAT('bf', SUBSTR(id, 3)), 1, user_id, package_id, start_at, finish_at,
  0, 2, create_at, create_at, 1 FROM package_job;
