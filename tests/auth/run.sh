#!/usr/bin/env bash
# Tests of the development account service (tools/dev_account_service.py); loopback only.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec python3 - <<'PY'
import sys
import unittest

suite = unittest.defaultTestLoader.discover("tests/auth", pattern="test_*.py")
result = unittest.TextTestRunner(verbosity=2).run(suite)
failed = len(result.failures) + len(result.errors)
passed = result.testsRun - failed - len(result.skipped)
print(f"auth: {passed} passed, {failed} failed, {len(result.skipped)} skipped")
sys.exit(0 if result.wasSuccessful() else 1)
PY
