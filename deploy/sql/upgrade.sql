-- Brings a platform database made by an earlier version of
-- deploy/sql/platform.sql to the keys of the current one. platform.sql
-- creates only the tables that are missing; this script adds what it added
-- to tables that exist already. Apply it right after platform.sql, with the
-- mariadb client, to the platform database:
--
--   mariadb -h HOST -P PORT -u USER -p DATABASE < deploy/sql/platform.sql
--   mariadb -h HOST -P PORT -u USER -p DATABASE < deploy/sql/upgrade.sql
--
-- Every step may run any number of times: a key that exists already is left
-- as it is, so a second run changes nothing.
--
-- Rows that a new unique key would refuse are never deleted or changed here.
-- When they exist, the step lists them (a result set printed above the
-- error), the script stops with an error that names the table, and the key
-- is not made; later steps do not run. Resolve the listed rows by hand (for
-- a membership: keep one row of each workspace and user, with its settings;
-- for a company name: rename one of the companies), then run the script
-- again.
--
-- Steps are grouped per table, in the order of platform.sql.

DELIMITER //

-- ---- project_user: one membership per workspace and user ----

BEGIN NOT ATOMIC
  IF EXISTS (SELECT 1 FROM project_user GROUP BY project_id, user_id HAVING COUNT(*) > 1) THEN
    SELECT project_id, user_id, COUNT(*) AS memberships, GROUP_CONCAT(id ORDER BY create_at, id) AS project_user_ids
      FROM project_user GROUP BY project_id, user_id HAVING COUNT(*) > 1 ORDER BY project_id, user_id;
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT =
      'upgrade stopped: project_user has several rows of one (project_id, user_id), listed above; keep one membership of each and run upgrade.sql again';
  END IF;
END //

DELIMITER ;

ALTER TABLE `project_user` ADD UNIQUE INDEX IF NOT EXISTS `UQE_project_user_member` (`project_id`, `user_id`);

DELIMITER //

-- ---- company: one company per name ----

BEGIN NOT ATOMIC
  IF EXISTS (SELECT 1 FROM company WHERE name IS NOT NULL GROUP BY name HAVING COUNT(*) > 1) THEN
    SELECT MIN(name) AS name, COUNT(*) AS companies, GROUP_CONCAT(id ORDER BY create_at, id) AS company_ids
      FROM company WHERE name IS NOT NULL GROUP BY name HAVING COUNT(*) > 1 ORDER BY MIN(name);
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT =
      'upgrade stopped: company has several rows of one name, listed above; rename all but one of each and run upgrade.sql again';
  END IF;
END //

DELIMITER ;

ALTER TABLE `company` ADD UNIQUE INDEX IF NOT EXISTS `UQE_company_name` (`name`);

-- ---- package: the package list's order of creation ----

ALTER TABLE `package` ADD INDEX IF NOT EXISTS `IDX_package_create_at` (`create_at`);

DELIMITER //

-- ---- package_job: one job per user, package and direction ----
-- (receiver changes and package creation rely on it)

BEGIN NOT ATOMIC
  IF EXISTS (SELECT 1 FROM package_job GROUP BY package_id, operation, user_id HAVING COUNT(*) > 1) THEN
    SELECT package_id, operation, user_id, COUNT(*) AS jobs, GROUP_CONCAT(id ORDER BY id) AS package_job_ids
      FROM package_job GROUP BY package_id, operation, user_id HAVING COUNT(*) > 1
      ORDER BY package_id, operation, user_id;
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT =
      'upgrade stopped: package_job has several rows of one (package_id, operation, user_id), listed above; keep one job of each and run upgrade.sql again';
  END IF;
END //

DELIMITER ;

ALTER TABLE `package_job` ADD UNIQUE INDEX IF NOT EXISTS `UQE_package_job_pkgjob` (`package_id`, `operation`, `user_id`);

-- The job lists' start-time window: their page and count read one range of it.
ALTER TABLE `package_job` ADD INDEX IF NOT EXISTS `IDX_package_job_start_at` (`start_at`);

DELIMITER //

-- ---- file_job: one job per user, file and direction ----
-- (a client's first transfer requests for a file make it once)

BEGIN NOT ATOMIC
  IF EXISTS (SELECT 1 FROM file_job GROUP BY file_id, operation, user_id HAVING COUNT(*) > 1) THEN
    SELECT file_id, operation, user_id, COUNT(*) AS jobs, GROUP_CONCAT(id ORDER BY id) AS file_job_ids
      FROM file_job GROUP BY file_id, operation, user_id HAVING COUNT(*) > 1 ORDER BY file_id, operation, user_id;
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT =
      'upgrade stopped: file_job has several rows of one (file_id, operation, user_id), listed above; keep one job of each and run upgrade.sql again';
  END IF;
END //

DELIMITER ;

ALTER TABLE `file_job` ADD UNIQUE INDEX IF NOT EXISTS `UQE_file_job_filejob` (`file_id`, `operation`, `user_id`);

-- ---- task: the tasks of a page of packages (the job export reads them by package) ----

ALTER TABLE `task` ADD INDEX IF NOT EXISTS `IDX_task_package_id` (`package_id`);
