-- The platform database: every table that the manager, the workspaces, the
-- consoles and the transfer service share. No program creates these tables,
-- this script provisions them: apply it with the mariadb client to the
-- platform database (an empty one, or one it was applied to before: every
-- statement is CREATE TABLE IF NOT EXISTS, so a second run changes nothing).
-- A table that exists already is left as it is: deploy/sql/upgrade.sql,
-- applied right after this script, adds the keys that later versions gave
-- to existing tables.
--
--   mariadb -h HOST -P PORT -u USER -p DATABASE < deploy/sql/platform.sql
--   mariadb -h HOST -P PORT -u USER -p DATABASE < deploy/sql/upgrade.sql
--
-- Tables take the database's default character set and collation, so that
-- their text columns compare with each other in joins. user.account and
-- user.email compare byte for byte (binary collation): look-ups by account
-- and by e-mail are exact. Date-time columns hold UTC.
--
-- Later blocks (each headed by a comment naming its program) add the tables
-- of further programs at the end of this file.

-- ---- manager ----

CREATE TABLE IF NOT EXISTS `user` (
  `user_id` varchar(24) NOT NULL,
  `user_name` varchar(50) DEFAULT NULL,
  `password` varchar(45) NOT NULL,
  `email` varchar(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL,
  `mobile_phone` varchar(45) DEFAULT NULL,
  `company` varchar(45) DEFAULT NULL,
  `company_id` varchar(24) DEFAULT NULL,
  `product_code` varchar(45) DEFAULT NULL,
  `pic_url` varchar(100) DEFAULT NULL,
  `account` varchar(45) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL,
  `role` int(11) NOT NULL DEFAULT 0,
  `company_role` int(11) NOT NULL DEFAULT 0,
  `sg_id` varchar(45) DEFAULT NULL,
  `language` varchar(10) DEFAULT NULL,
  `time_zone` int(11) NOT NULL DEFAULT 0,
  `is_complete` int(11) NOT NULL DEFAULT 0,
  `create_at` datetime DEFAULT (UTC_TIMESTAMP()),
  `update_at` datetime DEFAULT (UTC_TIMESTAMP()),
  PRIMARY KEY (`user_id`),
  UNIQUE KEY `UQE_user_email` (`email`),
  UNIQUE KEY `UQE_user_account` (`account`),
  KEY `IDX_user_company_id` (`company_id`)
);

CREATE TABLE IF NOT EXISTS `user_login` (
  `user_id` varchar(24) NOT NULL,
  `user_name` varchar(50) DEFAULT NULL,
  `language` varchar(10) DEFAULT NULL,
  `time_zone` int(11) NOT NULL DEFAULT 0,
  `email` varchar(50) DEFAULT NULL,
  `os_type` varchar(45) DEFAULT NULL,
  `os_detail` varchar(255) DEFAULT NULL,
  `last_login` datetime DEFAULT NULL,
  `state` int(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`user_id`)
);

-- Exactly one row (scripts/local/manager.sh seeds it for the local stack).
-- The consoles keep further columns of their own in the same row.
CREATE TABLE IF NOT EXISTS `server_config` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `version` varchar(45) DEFAULT NULL,
  `compatibility_s` int(11) NOT NULL DEFAULT 0,
  `compatibility_e` int(11) NOT NULL DEFAULT 0,
  `max_available_traffic` bigint(20) NOT NULL DEFAULT 0,
  `tarni_manager_code` varchar(255) DEFAULT NULL,
  `max_upload_bps` bigint(20) NOT NULL DEFAULT 0,
  `max_download_bps` bigint(20) NOT NULL DEFAULT 0,
  `project_max_segs_num` int(11) NOT NULL DEFAULT 0,
  `project_min_seg_size` bigint(20) NOT NULL DEFAULT 0,
  `project_max_seg_size` bigint(20) NOT NULL DEFAULT 0,
  `calcu_traffic_interval` int(11) NOT NULL DEFAULT 0,
  `package_delete_expire` bigint(20) NOT NULL DEFAULT 0,
  `system_start_dt` datetime DEFAULT NULL,
  `overdraw_n` double NOT NULL DEFAULT 0,
  `size_n` double NOT NULL DEFAULT 0,
  `package_expire` bigint(20) NOT NULL DEFAULT 0,
  `security_group` int(11) NOT NULL DEFAULT 0,
  `server_name` varchar(255) DEFAULT NULL,
  `server_type` varchar(255) DEFAULT NULL,
  `hostname` varchar(255) DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  `over_draw_n` double NOT NULL DEFAULT 0,
  `system_id` varchar(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
);

-- host is the zone's base URL, secret_key signs its zone tokens.
CREATE TABLE IF NOT EXISTS `zone` (
  `id` varchar(24) NOT NULL,
  `name` varchar(50) DEFAULT NULL,
  `host` varchar(255) DEFAULT NULL,
  `description` varchar(100) DEFAULT NULL,
  `secret_key` varchar(255) DEFAULT NULL,
  `type` int(11) NOT NULL DEFAULT 0,
  `create_at` datetime DEFAULT (UTC_TIMESTAMP()),
  `update_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`)
);

-- Traffic balances, written by the traffic calculation outside the programs
-- and by top-ups. Bytes; a negative available_traffic is a debt.
CREATE TABLE IF NOT EXISTS `js_user_quota` (
  `user_id` varchar(24) NOT NULL,
  `available_traffic` bigint(20) NOT NULL DEFAULT 0,
  `calculate_dt` datetime DEFAULT NULL,
  `debt_traffic` bigint(20) NOT NULL DEFAULT 0,
  `use_size` bigint(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`user_id`)
);

CREATE TABLE IF NOT EXISTS `js_user_quota_status` (
  `calculate_dt` datetime DEFAULT NULL
);

-- One row per bought ticket: the unique key makes a second recording of a
-- ticket fail, however many top-ups race for it.
CREATE TABLE IF NOT EXISTS `js_user_quota_insert` (
  `ticket_id` varchar(64) NOT NULL,
  `traffic` bigint(20) NOT NULL DEFAULT 0,
  `start_at` datetime DEFAULT NULL,
  `end_at` datetime DEFAULT NULL,
  `type` int(11) NOT NULL DEFAULT 0,
  `user_id` varchar(24) NOT NULL,
  `dt` datetime DEFAULT NULL,
  `activate` int(11) NOT NULL DEFAULT 0,
  `product_id` varchar(64) DEFAULT NULL,
  `product_name` varchar(255) DEFAULT NULL,
  `product_desc` varchar(255) DEFAULT NULL,
  `expires` bigint(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`ticket_id`),
  KEY `IDX_js_user_quota_insert_user_id` (`user_id`)
);

-- One row per credited ticket; ticket_id is unique here as well.
CREATE TABLE IF NOT EXISTS `js_user_quota_detail` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `ticket_id` varchar(64) NOT NULL,
  `traffic` bigint(20) NOT NULL DEFAULT 0,
  `start_at` datetime DEFAULT NULL,
  `end_at` datetime DEFAULT NULL,
  `type` int(11) NOT NULL DEFAULT 0,
  `user_id` varchar(24) NOT NULL,
  `insert_id` varchar(24) DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_js_user_quota_detail_ticket_id` (`ticket_id`),
  KEY `IDX_js_user_quota_detail_user_id` (`user_id`)
);

CREATE TABLE IF NOT EXISTS `project_invite_record` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `project_id` varchar(24) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `email` varchar(50) DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_project_invite_record_project_id` (`project_id`)
);

-- ---- workspaces ----

CREATE TABLE IF NOT EXISTS `project` (
  `id` varchar(24) NOT NULL,
  `name` varchar(255) DEFAULT NULL,
  `description` varchar(100) DEFAULT NULL,
  `creater` varchar(24) DEFAULT NULL,
  `creater_name` varchar(45) DEFAULT NULL,
  `zone_id` varchar(24) DEFAULT NULL,
  `company_id` varchar(24) DEFAULT NULL,
  `pkg_expire` int(11) NOT NULL DEFAULT 0,
  `pkg_expire_after_download` int(11) NOT NULL DEFAULT 0,
  `allow_pkg_level_expiration` int(11) NOT NULL DEFAULT 0,
  `max_seg_num` int(11) NOT NULL DEFAULT 0,
  `min_seg_size` bigint(20) NOT NULL DEFAULT 0,
  `max_seg_size` bigint(20) NOT NULL DEFAULT 0,
  `max_upload_bandwidth` bigint(20) NOT NULL DEFAULT 0,
  `max_download_bandwidth` bigint(20) NOT NULL DEFAULT 0,
  `save_mode` int(11) NOT NULL DEFAULT 0,
  `pic_url` varchar(255) DEFAULT NULL,
  `storage_quota` bigint(20) NOT NULL DEFAULT 0,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_project_company_id` (`company_id`),
  KEY `IDX_project_zone_id` (`zone_id`)
);

-- One membership per workspace and user: the unique key refuses a second
-- join however many arrive at once.
CREATE TABLE IF NOT EXISTS `project_user` (
  `id` varchar(24) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `project_id` varchar(24) NOT NULL,
  `role_id` int(11) NOT NULL DEFAULT 0,
  `settings_id` varchar(24) DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_project_user_member` (`project_id`,`user_id`),
  KEY `IDX_project_user_project_id` (`project_id`),
  KEY `IDX_project_user_user_id` (`user_id`)
);

CREATE TABLE IF NOT EXISTS `project_setting` (
  `id` varchar(24) NOT NULL,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  `operation` int(11) NOT NULL DEFAULT 0,
  `upload_max_bps` bigint(20) NOT NULL DEFAULT 0,
  `download_max_bps` bigint(20) NOT NULL DEFAULT 0,
  `is_hide` int(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
);

CREATE TABLE IF NOT EXISTS `project_setting_pkg_events` (
  `id` varchar(24) NOT NULL,
  `code` varchar(45) DEFAULT NULL,
  `settings_id` varchar(24) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_project_setting_pkg_events_settings_id` (`settings_id`)
);

CREATE TABLE IF NOT EXISTS `project_setting_pub_methods` (
  `id` varchar(24) NOT NULL,
  `code` varchar(45) DEFAULT NULL,
  `name` varchar(45) DEFAULT NULL,
  `settings_id` varchar(24) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_project_setting_pub_methods_settings_id` (`settings_id`)
);

CREATE TABLE IF NOT EXISTS `project_default_notification` (
  `settings_id` varchar(24) NOT NULL,
  `mail` varchar(50) DEFAULT NULL,
  KEY `IDX_project_default_notification_settings_id` (`settings_id`)
);

CREATE TABLE IF NOT EXISTS `project_default_recipients` (
  `user_id` varchar(24) NOT NULL,
  `project_id` varchar(24) NOT NULL,
  `recipient_id` varchar(24) NOT NULL,
  `create_at` datetime DEFAULT NULL,
  KEY `IDX_project_default_recipients_owner` (`user_id`,`project_id`)
);

CREATE TABLE IF NOT EXISTS `project_group` (
  `id` varchar(24) NOT NULL,
  `group_name` varchar(255) DEFAULT NULL,
  `project_id` varchar(24) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_project_group_owner` (`project_id`,`user_id`)
);

CREATE TABLE IF NOT EXISTS `project_group_member` (
  `id` varchar(24) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `group_id` varchar(24) NOT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_project_group_member_group_id` (`group_id`),
  KEY `IDX_project_group_member_user_id` (`user_id`)
);

-- Provisioned with the installation and only read. Codes are six-digit texts
-- ("001001"): leading zeros are part of the code.
CREATE TABLE IF NOT EXISTS `project_role_permission` (
  `code` varchar(6) NOT NULL,
  `role_id` int(11) NOT NULL,
  `is_allowed` int(11) NOT NULL DEFAULT 0,
  KEY `IDX_project_role_permission_role_id` (`role_id`)
);

CREATE TABLE IF NOT EXISTS `user_project_permissions` (
  `user_id` varchar(24) NOT NULL,
  `project_id` varchar(24) NOT NULL,
  `role_id` int(11) NOT NULL DEFAULT 0,
  `permission_id` varchar(6) NOT NULL,
  `is_allowed` int(11) NOT NULL DEFAULT 0,
  `updated_at` datetime DEFAULT NULL,
  KEY `IDX_user_project_permissions_member` (`user_id`,`project_id`)
);

-- ---- consoles (written by the administration side, read by the manager and the transfer service) ----

-- Company names are unique (compared in the table's collation).
CREATE TABLE IF NOT EXISTS `company` (
  `id` varchar(24) NOT NULL,
  `name` varchar(255) DEFAULT NULL,
  `short_name` varchar(255) DEFAULT NULL,
  `pic_url` varchar(255) DEFAULT NULL,
  `description` varchar(255) DEFAULT NULL,
  `account_quota` int(11) NOT NULL DEFAULT 0,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  `storage_quota` bigint(20) NOT NULL DEFAULT 0,
  `archive_storage_quota` bigint(20) NOT NULL DEFAULT 0,
  `expired_at` datetime DEFAULT NULL,
  `token_api` varchar(1024) DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_company_name` (`name`)
);

-- One row binds one zone to one company.
CREATE TABLE IF NOT EXISTS `company_zone` (
  `company_id` varchar(24) NOT NULL,
  `zone_id` varchar(24) NOT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`company_id`,`zone_id`)
);

-- A user is blacklisted while at least one row names him (a user may have
-- several rows: adding does not check for an earlier one).
CREATE TABLE IF NOT EXISTS `yw_black_list` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `user_id` varchar(24) NOT NULL,
  `operate_at` datetime DEFAULT NULL,
  `operate_id` varchar(24) DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_yw_black_list_user_id` (`user_id`)
);

CREATE TABLE IF NOT EXISTS `security_group_detail` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `sg_id` varchar(45) NOT NULL,
  `sg_detail` varchar(200) NOT NULL,
  `type` int(11) NOT NULL DEFAULT 0,
  `description` varchar(200) DEFAULT NULL,
  `create_at` datetime DEFAULT (UTC_TIMESTAMP()),
  `update_at` datetime DEFAULT (UTC_TIMESTAMP()),
  PRIMARY KEY (`id`),
  KEY `IDX_security_group_detail_sg` (`sg_id`,`sg_detail`)
);

-- ---- transfer service ----
-- Its own tables, exactly as its table synchronisation makes them (it runs
-- at its start and then finds nothing to change), and the archived copies
-- of files, which it fills and the manager sums.

CREATE TABLE IF NOT EXISTS `storage_file` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `file_id` varchar(24) DEFAULT NULL,
  `path` text DEFAULT NULL,
  `size` bigint(20) unsigned DEFAULT NULL,
  `user_id` varchar(24) DEFAULT NULL,
  `created_at` datetime DEFAULT NULL,
  `updated_at` datetime DEFAULT NULL,
  `deleted_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_storage_file_file_id` (`file_id`),
  KEY `IDX_storage_file_user_id` (`user_id`)
);

CREATE TABLE IF NOT EXISTS `package` (
  `id` varchar(24) NOT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `title` varchar(255) NOT NULL,
  `notes` varchar(255) DEFAULT NULL,
  `num_files` int(11) NOT NULL DEFAULT 0,
  `num_files_file` int(11) NOT NULL DEFAULT 0,
  `num_files_dir` int(11) NOT NULL DEFAULT 0,
  `num_files_dir_blank` int(11) NOT NULL DEFAULT 0,
  `size` bigint(20) NOT NULL DEFAULT 0,
  `origin_size` bigint(20) NOT NULL DEFAULT 0,
  `expires` bigint(20) DEFAULT NULL,
  `expires_after_download` bigint(20) DEFAULT NULL,
  `is_closed` tinyint(1) DEFAULT NULL,
  `is_broken` tinyint(1) DEFAULT NULL,
  `is_deleted` tinyint(1) NOT NULL DEFAULT 0,
  `is_content_deleted` tinyint(1) NOT NULL DEFAULT 0,
  `is_downloadable` tinyint(1) DEFAULT NULL,
  `downloadable_at` datetime DEFAULT NULL,
  `deleted_by` varchar(255) DEFAULT NULL,
  `deleted_at` datetime DEFAULT NULL,
  `real_delete_expires` bigint(20) DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_package_project_id` (`project_id`),
  KEY `IDX_package_create_at` (`create_at`)
);

CREATE TABLE IF NOT EXISTS `file` (
  `id` varchar(24) NOT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `name` varchar(255) NOT NULL,
  `path` text NOT NULL,
  `type` int(11) NOT NULL,
  `size` bigint(20) NOT NULL,
  `mode` int(11) DEFAULT 0,
  `path_abs` text DEFAULT NULL,
  `composition` int(11) DEFAULT 0,
  `origin_size` bigint(20) NOT NULL,
  `num_segs` int(11) NOT NULL,
  `seg_avg_size` bigint(20) NOT NULL,
  `storage` varchar(255) DEFAULT NULL,
  `storage_mode` int(11) DEFAULT NULL,
  `encryption_type` int(11) DEFAULT NULL,
  `encryption_block_size` int(11) DEFAULT NULL,
  `digest_method` varchar(32) DEFAULT NULL,
  `digest` varchar(255) DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_file_package_id` (`package_id`)
);

CREATE TABLE IF NOT EXISTS `package_job` (
  `id` varchar(24) NOT NULL,
  `package_id` varchar(24) NOT NULL,
  `operation` int(11) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `state` int(11) NOT NULL DEFAULT 0,
  `is_read` tinyint(1) DEFAULT NULL,
  `start_at` datetime DEFAULT NULL,
  `finish_at` datetime DEFAULT NULL,
  `finished_times` int(11) NOT NULL DEFAULT 0,
  `finish_all_at` datetime DEFAULT NULL,
  `is_deleted` tinyint(1) NOT NULL DEFAULT 0,
  `deleted_at` datetime DEFAULT NULL,
  `is_disable` tinyint(1) DEFAULT 0,
  `disable_by` varchar(24) DEFAULT NULL,
  `disable_at` datetime DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  `save_mode` int(11) DEFAULT NULL,
  `transmission_type` tinyint(4) DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_package_job_pkgjob` (`package_id`,`operation`,`user_id`),
  KEY `IDX_package_job_pkgjob2` (`operation`,`user_id`),
  KEY `IDX_package_job_start_at` (`start_at`)
);

CREATE TABLE IF NOT EXISTS `file_job` (
  `id` varchar(24) NOT NULL,
  `file_id` varchar(24) NOT NULL,
  `operation` int(11) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `start_at` datetime DEFAULT NULL,
  `finish_at` datetime DEFAULT NULL,
  `finished_size` bigint(20) NOT NULL DEFAULT 0,
  `state` int(11) NOT NULL DEFAULT 0,
  `segs_state_bitmap` text DEFAULT NULL,
  `checked` int(11) NOT NULL DEFAULT 0,
  `finished_times` int(11) DEFAULT NULL,
  `archived` tinyint(1) DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  `transmission_type` tinyint(4) DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_file_job_filejob` (`file_id`,`operation`,`user_id`),
  KEY `IDX_file_job_package_id` (`package_id`)
);

CREATE TABLE IF NOT EXISTS `task` (
  `id` varchar(24) NOT NULL,
  `user_id` varchar(255) DEFAULT NULL,
  `file_id` varchar(24) DEFAULT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `zone_id` varchar(24) DEFAULT NULL,
  `operation` int(11) DEFAULT NULL,
  `ubex_backend` int(11) DEFAULT NULL,
  `state` int(11) DEFAULT 0,
  `peer_ip` varchar(32) DEFAULT NULL,
  `allocated_bitrate` bigint(20) DEFAULT NULL,
  `avg_bitrate` bigint(20) DEFAULT NULL,
  `min_bitrate` bigint(20) DEFAULT NULL,
  `max_bitrate` bigint(20) DEFAULT NULL,
  `total_traffic` bigint(20) DEFAULT NULL,
  `total_bytes` bigint(20) DEFAULT NULL,
  `start_at` datetime DEFAULT NULL,
  `finish_at` datetime DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  `update_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `IDX_task_file_id` (`file_id`),
  KEY `IDX_task_package_id` (`package_id`)
);

CREATE TABLE IF NOT EXISTS `log_op` (
  `id` varchar(24) NOT NULL,
  `operator_id` varchar(255) DEFAULT NULL,
  `operator_name` varchar(50) DEFAULT NULL,
  `to_user_id` varchar(24) DEFAULT NULL,
  `to_user_name` varchar(50) DEFAULT NULL,
  `action` int(11) NOT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `project_name` varchar(255) DEFAULT NULL,
  `operation_at` datetime DEFAULT NULL,
  `ip` varchar(45) DEFAULT NULL,
  `details` varchar(500) DEFAULT NULL,
  `data` varchar(2000) DEFAULT NULL,
  `company_id` varchar(24) DEFAULT NULL,
  PRIMARY KEY (`id`)
);

CREATE TABLE IF NOT EXISTS `log_package` (
  `id` varchar(24) NOT NULL,
  `user_id` varchar(24) DEFAULT NULL,
  `user_name` varchar(50) DEFAULT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `package_name` varchar(255) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `project_name` varchar(255) DEFAULT NULL,
  `operation` int(11) DEFAULT NULL,
  `state` int(11) DEFAULT NULL,
  `operation_at` datetime DEFAULT NULL,
  `size` bigint(20) DEFAULT NULL,
  `user_id_upload` varchar(24) DEFAULT NULL,
  `user_name_upload` varchar(50) DEFAULT NULL,
  `root_user_id` varchar(24) DEFAULT NULL,
  `root_user_name` varchar(50) DEFAULT NULL,
  `file_cnt` int(11) DEFAULT NULL,
  PRIMARY KEY (`id`)
);

CREATE TABLE IF NOT EXISTS `log_file` (
  `id` varchar(24) NOT NULL,
  `user_id` varchar(24) DEFAULT NULL,
  `user_name` varchar(50) DEFAULT NULL,
  `file_id` varchar(24) DEFAULT NULL,
  `file_name` varchar(255) DEFAULT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `package_name` varchar(255) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `project_name` varchar(255) DEFAULT NULL,
  `operation` int(11) DEFAULT NULL,
  `state` int(11) DEFAULT 0,
  `operation_at` datetime DEFAULT NULL,
  `size` bigint(20) DEFAULT NULL,
  `finish_size` bigint(20) DEFAULT NULL,
  `root_user_id` varchar(24) DEFAULT NULL,
  `root_user_name` varchar(50) DEFAULT NULL,
  PRIMARY KEY (`id`)
);

CREATE TABLE IF NOT EXISTS `log_task_hour` (
  `id` varchar(24) NOT NULL,
  `task_id` varchar(24) DEFAULT NULL,
  `user_id` varchar(24) DEFAULT NULL,
  `user_name` varchar(50) DEFAULT NULL,
  `file_id` varchar(24) DEFAULT NULL,
  `file_name` varchar(255) DEFAULT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `package_name` varchar(255) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `project_name` varchar(255) DEFAULT NULL,
  `zone_id` varchar(24) DEFAULT NULL,
  `operation` int(11) DEFAULT NULL,
  `ubex_backend` int(11) DEFAULT NULL,
  `allocated_bitrate` bigint(20) DEFAULT 0,
  `average_bitrate` bigint(20) DEFAULT 0,
  `min_bitrate` bigint(20) DEFAULT 0,
  `max_bitrate` bigint(20) DEFAULT 0,
  `peer_ip` varchar(64) DEFAULT NULL,
  `traffic` bigint(20) DEFAULT 0,
  `size` bigint(20) DEFAULT 0,
  `start_at` datetime DEFAULT NULL,
  `finish_at` datetime DEFAULT NULL,
  `period` int(11) DEFAULT NULL,
  `root_user_id` varchar(24) DEFAULT NULL,
  `root_user_name` varchar(50) DEFAULT NULL,
  `minute_bitrate` varchar(1000) DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`)
);

CREATE TABLE IF NOT EXISTS `log_task` (
  `id` varchar(24) NOT NULL,
  `task_id` varchar(24) DEFAULT NULL,
  `user_id` varchar(24) DEFAULT NULL,
  `user_name` varchar(50) DEFAULT NULL,
  `file_id` varchar(24) DEFAULT NULL,
  `file_name` varchar(255) DEFAULT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `package_name` varchar(255) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `project_name` varchar(255) DEFAULT NULL,
  `zone_id` varchar(24) DEFAULT NULL,
  `operation` int(11) DEFAULT NULL,
  `state` int(11) DEFAULT 0,
  `ubex_backend` int(11) DEFAULT NULL,
  `average_bitrate` bigint(20) DEFAULT NULL,
  `peer_ip` varchar(64) DEFAULT NULL,
  `allocated_bitrate` bigint(20) DEFAULT NULL,
  `traffic` bigint(20) DEFAULT 0,
  `size` bigint(20) DEFAULT NULL,
  `task_create_at` datetime DEFAULT NULL,
  `start_at` datetime DEFAULT NULL,
  `finish_at` datetime DEFAULT NULL,
  `root_user_id` varchar(24) DEFAULT NULL,
  `root_user_name` varchar(50) DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`)
);

CREATE TABLE IF NOT EXISTS `archive_package` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `package_id` varchar(24) DEFAULT NULL,
  `title` varchar(255) NOT NULL,
  `notes` varchar(255) DEFAULT NULL,
  `num_files` int(11) NOT NULL DEFAULT 0,
  `num_files_file` int(11) NOT NULL DEFAULT 0,
  `num_files_dir` int(11) NOT NULL DEFAULT 0,
  `num_files_dir_blank` int(11) NOT NULL DEFAULT 0,
  `size` bigint(20) NOT NULL DEFAULT 0,
  `origin_size` bigint(20) NOT NULL DEFAULT 0,
  `expires` bigint(20) DEFAULT NULL,
  `expires_after_download` bigint(20) DEFAULT NULL,
  `is_closed` tinyint(1) DEFAULT NULL,
  `is_broken` tinyint(1) DEFAULT NULL,
  `is_deleted` tinyint(1) DEFAULT NULL,
  `is_content_deleted` tinyint(1) NOT NULL DEFAULT 0,
  `is_downloadable` tinyint(1) DEFAULT NULL,
  `downloadable_at` datetime DEFAULT NULL,
  `deleted_by` varchar(255) DEFAULT NULL,
  `deleted_at` datetime DEFAULT NULL,
  `real_delete_expires` bigint(20) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `project_name` varchar(255) DEFAULT NULL,
  `package_create_at` datetime DEFAULT NULL,
  `package_update_at` datetime DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_archive_package_package_id` (`package_id`)
);

CREATE TABLE IF NOT EXISTS `archive_file` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `file_id` varchar(24) DEFAULT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `name` varchar(255) NOT NULL,
  `path` text NOT NULL,
  `type` int(11) NOT NULL,
  `size` bigint(20) NOT NULL,
  `mode` int(11) DEFAULT 0,
  `path_abs` text DEFAULT NULL,
  `composition` int(11) DEFAULT 0,
  `origin_size` bigint(20) NOT NULL,
  `num_segs` int(11) NOT NULL,
  `seg_avg_size` bigint(20) NOT NULL,
  `storage` varchar(255) DEFAULT NULL,
  `storage_mode` int(11) DEFAULT NULL,
  `encryption_type` int(11) DEFAULT NULL,
  `encryption_block_size` int(11) DEFAULT NULL,
  `digest_method` varchar(32) DEFAULT NULL,
  `digest` varchar(255) DEFAULT NULL,
  `project_id` varchar(24) DEFAULT NULL,
  `project_name` varchar(255) DEFAULT NULL,
  `file_create_at` datetime DEFAULT NULL,
  `file_update_at` datetime DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_archive_file_file_id` (`file_id`),
  KEY `IDX_archive_file_package_id` (`package_id`)
);

CREATE TABLE IF NOT EXISTS `archive_packagejob` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `package_job_id` varchar(24) DEFAULT NULL,
  `package_id` varchar(24) NOT NULL,
  `operation` int(11) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `state` int(11) NOT NULL DEFAULT 0,
  `is_read` tinyint(1) DEFAULT NULL,
  `start_at` datetime DEFAULT NULL,
  `finish_at` datetime DEFAULT NULL,
  `finished_times` int(11) NOT NULL DEFAULT 0,
  `finish_all_at` datetime DEFAULT NULL,
  `is_deleted` tinyint(1) NOT NULL DEFAULT 0,
  `deleted_at` datetime DEFAULT NULL,
  `is_disable` tinyint(1) DEFAULT 0,
  `disable_by` varchar(24) DEFAULT NULL,
  `disable_at` datetime DEFAULT NULL,
  `package_job_create_at` datetime DEFAULT NULL,
  `package_job_update_at` datetime DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_archive_packagejob_pkgjob` (`package_id`,`operation`,`user_id`),
  UNIQUE KEY `UQE_archive_packagejob_package_job_id` (`package_job_id`),
  KEY `IDX_archive_packagejob_pkgjob2` (`operation`,`user_id`)
);

CREATE TABLE IF NOT EXISTS `archive_filejob` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `file_job_id` varchar(24) DEFAULT NULL,
  `file_id` varchar(24) NOT NULL,
  `operation` int(11) NOT NULL,
  `user_id` varchar(24) NOT NULL,
  `package_id` varchar(24) DEFAULT NULL,
  `start_at` datetime DEFAULT NULL,
  `finish_at` datetime DEFAULT NULL,
  `finished_size` bigint(20) NOT NULL DEFAULT 0,
  `state` int(11) NOT NULL DEFAULT 0,
  `segs_state_bitmap` text DEFAULT NULL,
  `checked` int(11) NOT NULL DEFAULT 0,
  `finished_times` int(11) DEFAULT NULL,
  `file_job_create_at` datetime DEFAULT NULL,
  `file_job_update_at` datetime DEFAULT NULL,
  `tasks_count` int(11) DEFAULT NULL,
  `max_bitrate` bigint(20) DEFAULT NULL,
  `min_bitrate` bigint(20) DEFAULT NULL,
  `avg_bitrate` bigint(20) DEFAULT NULL,
  `peer_ips` text DEFAULT NULL,
  `create_at` datetime DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_archive_filejob_filejob` (`file_id`,`operation`,`user_id`),
  UNIQUE KEY `UQE_archive_filejob_file_job_id` (`file_job_id`),
  KEY `IDX_archive_filejob_package_id` (`package_id`)
);

-- notification: mail-server settings (written by the system console) and the send log
CREATE TABLE IF NOT EXISTS `mail_server_config` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `is_enable` TINYINT(1) NOT NULL DEFAULT 0,
  `contact_name` VARCHAR(100) DEFAULT NULL,
  `description` VARCHAR(100) DEFAULT NULL,
  `host` VARCHAR(45) DEFAULT NULL,
  `port` INT DEFAULT NULL,
  `account` VARCHAR(45) DEFAULT NULL,
  `password` VARCHAR(64) DEFAULT NULL,
  `tls` TINYINT(1) NOT NULL DEFAULT 0,
  `create_at` DATETIME DEFAULT NULL,
  `update_at` DATETIME DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS `notification_record` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `title` TEXT,
  `send` TEXT,
  `receiver` TEXT,
  `state` INT DEFAULT NULL,
  `details` TEXT,
  `create_at` DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- admin consoles: security groups, the operators and the daily company traffic
-- Security groups (their allowed devices are security_group_detail above);
-- the manager only reads them at sign-in.
CREATE TABLE IF NOT EXISTS `security_group` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `sg_id` varchar(45) NOT NULL,
  `name` varchar(100) DEFAULT NULL,
  `description` varchar(200) DEFAULT NULL,
  `company_id` varchar(24) DEFAULT NULL,
  `create_at` datetime DEFAULT (UTC_TIMESTAMP()),
  `update_at` datetime DEFAULT (UTC_TIMESTAMP()),
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_security_group_sg_id` (`sg_id`),
  KEY `IDX_security_group_company_id` (`company_id`)
);
-- The operators of the system console (the admin database in an installation).
CREATE TABLE IF NOT EXISTS `auth_user` (
  `id` int(11) NOT NULL AUTO_INCREMENT,
  `password` varchar(128) NOT NULL,
  `last_login` datetime DEFAULT NULL,
  `is_superuser` tinyint(1) NOT NULL DEFAULT 0,
  `username` varchar(150) NOT NULL,
  `first_name` varchar(150) NOT NULL DEFAULT '',
  `last_name` varchar(150) NOT NULL DEFAULT '',
  `email` varchar(254) NOT NULL DEFAULT '',
  `is_staff` tinyint(1) NOT NULL DEFAULT 0,
  `is_active` tinyint(1) NOT NULL DEFAULT 1,
  `date_joined` datetime DEFAULT (UTC_TIMESTAMP()),
  PRIMARY KEY (`id`),
  UNIQUE KEY `UQE_auth_user_username` (`username`)
);
-- Daily traffic per company, filled outside the programs (the report
-- database in an installation); the consoles only read it.
CREATE TABLE IF NOT EXISTS `cr_overview` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `company_id` varchar(24) NOT NULL,
  `dt` datetime NOT NULL,
  `traffic_up` bigint(20) NOT NULL DEFAULT 0,
  `traffic_down` bigint(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `IDX_cr_overview_company_dt` (`company_id`,`dt`)
);
