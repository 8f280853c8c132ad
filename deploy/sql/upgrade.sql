-- Brings a platform database made by an older deploy/sql/platform.sql up to
-- the keys and columns the programs rely on now. Apply it after platform.sql
-- with the mariadb client (MariaDB 10.5 or later); every statement is
-- idempotent, so a second run changes nothing:
--
--   mariadb -h HOST -P PORT -u USER -p DATABASE < deploy/sql/upgrade.sql
--
-- A unique key cannot be added while rows repeat its columns: the statement
-- then fails with "Duplicate entry '...' for key '<key name>'" and the run
-- stops there. The query in the comment above each key lists the repeated
-- rows; keep one row of each and run the script again.
--
-- Statements are grouped per table, in the order of platform.sql.

-- ---- transfer ----

-- package_job: one job per user, package and direction (receiver changes
-- and package creation rely on it).
--   SELECT package_id, operation, user_id, COUNT(*) FROM package_job
--     GROUP BY package_id, operation, user_id HAVING COUNT(*) > 1;
ALTER TABLE `package_job` ADD UNIQUE INDEX IF NOT EXISTS `UQE_package_job_pkgjob` (`package_id`,`operation`,`user_id`);

-- file_job: one job per user, file and direction (a client's first transfer
-- requests for a file make it once).
--   SELECT file_id, operation, user_id, COUNT(*) FROM file_job
--     GROUP BY file_id, operation, user_id HAVING COUNT(*) > 1;
ALTER TABLE `file_job` ADD UNIQUE INDEX IF NOT EXISTS `UQE_file_job_filejob` (`file_id`,`operation`,`user_id`);
