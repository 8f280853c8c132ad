# Sourced by scripts/run.sh after admin.sh, whose console_start it uses: the
# company console (company program), started like the system console.
console_start company "$ROOT/build/company/company" "$TARNI_ROOT/tarni3/company" "${TARNI_COMPANY_PORT:-18094}" ""
if [ -x "$ROOT/build/company/company" ]; then
  echo "run: company console http://127.0.0.1:${TARNI_COMPANY_PORT:-18094}/tarni_admin/api/v1 (log $TARNI_ROOT/company.log)"
fi
