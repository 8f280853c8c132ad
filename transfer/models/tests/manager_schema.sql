-- The manager's tables that the transfer service reads, in the columns it
-- reads, for the tests (the transfer service never creates them).
CREATE TABLE server_config (
  id INT PRIMARY KEY AUTO_INCREMENT,
  tarni_manager_code VARCHAR(255),
  max_upload_bps BIGINT,
  max_download_bps BIGINT,
  package_delete_expire BIGINT,
  server_name VARCHAR(255),
  server_type VARCHAR(255)
);
CREATE TABLE zone (
  id VARCHAR(24) NOT NULL PRIMARY KEY,
  name VARCHAR(50),
  host VARCHAR(50),
  secret_key VARCHAR(50),
  description VARCHAR(100),
  create_at DATETIME,
  update_at DATETIME
);
CREATE TABLE company (
  id VARCHAR(24) NOT NULL PRIMARY KEY,
  name VARCHAR(255),
  expired_at DATETIME,
  storage_quota BIGINT
);
CREATE TABLE project (
  id VARCHAR(24) NOT NULL PRIMARY KEY,
  name VARCHAR(255),
  company_id VARCHAR(24)
);
CREATE TABLE storage_file (
  id BIGINT PRIMARY KEY AUTO_INCREMENT,
  file_id VARCHAR(24),
  path TEXT,
  size BIGINT UNSIGNED,
  user_id VARCHAR(24),
  created_at DATETIME,
  updated_at DATETIME,
  deleted_at DATETIME,
  KEY IDX_storage_file_file_id (file_id),
  KEY IDX_storage_file_user_id (user_id)
);
