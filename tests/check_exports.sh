#!/bin/sh
# The shared library exports px_ functions only, and every one the header declares.
set -eu
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
bad=$(printf '%s\n' "$exported" | grep -v '^px_' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "symbols outside px_ exported:"; printf '%s\n' "$bad"; exit 1
fi
declared=$(grep -o '\bpx_[a-z0-9_]*[[:space:]]*(' "$header" | sed 's/[[:space:]]*($//' | sort -u)
missing=$(printf '%s\n' "$declared" | grep -v '^$' | while read -r f; do
  printf '%s\n' "$exported" | grep -qx "$f" || echo "$f"; done)
if [ -n "$missing" ]; then
  echo "declared but not exported:"; printf '%s\n' "$missing"; exit 1
fi
echo "exports ok: $(printf '%s\n' "$exported" | grep -c '^px_' || true) px_ functions"
