# tarni_road_programs(<target>): a test or benchmark that starts the real
# platform of one road: built after the programs, told where they are.
function(tarni_road_programs target)
  add_dependencies(${target} manager transfer zone node ubexcp zone_provision)
  target_compile_definitions(${target} PRIVATE
    TARNI_MANAGER_BIN="$<TARGET_FILE:manager>" TARNI_TRANSFER_BIN="$<TARGET_FILE:transfer>"
    TARNI_ZONE_BIN="$<TARGET_FILE:zone>" TARNI_NODE_BIN="$<TARGET_FILE:node>"
    TARNI_UBEXCP_BIN="$<TARGET_FILE:ubexcp>" TARNI_ZONE_PROVISION_BIN="$<TARGET_FILE:zone_provision>"
    TARNI_PLATFORM_SQL="${PROJECT_SOURCE_DIR}/deploy/sql/platform.sql"
    TARNI_E2E_LOG_DIR="${CMAKE_CURRENT_BINARY_DIR}/logs")
endfunction()
