#!/usr/bin/env bash
# Every catalogue po/LINGUAS names exists, passes msgfmt --check, and translates at least
# 95% of the template TEMPLATE (fuzzy entries count as untranslated).
# Usage: check.sh PO_DIR TEMPLATE
set -euo pipefail
po_dir=$1
template=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for lang in $(grep -v '^#' "$po_dir/LINGUAS"); do
    if [ ! -f "$po_dir/$lang.po" ]; then
        echo "FAIL $lang: no catalogue"
        status=1
        continue
    fi
    if ! msgfmt --check -o /dev/null "$po_dir/$lang.po" 2>"$scratch/err"; then
        echo "FAIL $lang: msgfmt --check: $(grep -v warning "$scratch/err" | head -3)"
        status=1
        continue
    fi
    msgmerge --quiet --no-fuzzy-matching -o "$scratch/$lang.po" "$po_dir/$lang.po" "$template"
    stats=$(LC_ALL=C msgfmt --statistics -o /dev/null "$scratch/$lang.po" 2>&1)
    translated=$(sed -n 's/^\([0-9]*\) translated.*/\1/p' <<<"$stats")
    total=$(msgattrib --no-obsolete "$template" | grep -c '^msgid ' || true)
    total=$((total - 1))  # the header
    if [ $((translated * 100)) -lt $((total * 95)) ]; then
        echo "FAIL $lang: $translated of $total texts translated"
        status=1
    else
        echo "ok   $lang: $translated of $total texts translated"
    fi
done
exit "$status"
