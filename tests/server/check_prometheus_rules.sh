#!/bin/sh
# deploy/prometheus/'s alert rules: promtool check rules, then promtool test rules against the
# made-up series of prometheus_alerts_test.yaml.
# Usage: check_prometheus_rules.sh PROMTOOL SOURCE_DIR
set -eu
"$1" check rules "$2/deploy/prometheus/rizuzov-alerts.yaml"
cd "$2/tests/server"
"$1" test rules prometheus_alerts_test.yaml
echo "2 passed, 0 failed"
