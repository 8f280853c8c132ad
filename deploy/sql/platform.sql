-- notification: mail-server settings (written by the system console) and the send log
CREATE TABLE IF NOT EXISTS `mail_server_config` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `is_enable` TINYINT(1) NOT NULL DEFAULT 0,
  `contact_name` VARCHAR(100) DEFAULT NULL,
  `description` VARCHAR(100) DEFAULT NULL,
  `host` VARCHAR(45) DEFAULT NULL,
  `port` INT DEFAULT NULL,
  `account` VARCHAR(45) DEFAULT NULL,
  `password` VARCHAR(45) DEFAULT NULL,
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
