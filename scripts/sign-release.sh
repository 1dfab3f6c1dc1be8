#!/usr/bin/env bash
# Release signing with OpenSSL's Ed25519.
#   sign-release.sh new-key KEY.pem   makes a release key and prints its public half, the
#                                     value of -DKORVELLO_UPDATE_KEY
#   sign-release.sh sign KEY.pem PKG  prints the manifest's "sig" for the package PKG
#   sign-release.sh manifest KEY.pem PKG VERSION URL [NOTES] [DAYS]
#                                     prints the whole manifest (latest.json) offering PKG as
#                                     VERSION at URL: its "sig", size, SHA-256, an expiry DAYS
#                                     days from now (30 unless given) and "manifest_sig" over
#                                     them. Sign it again before it expires, for the same
#                                     package too: an expired manifest is refused, "no update"
#                                     included.
# Keep KEY.pem off the build machines: only its public half goes into the application.
set -euo pipefail
usage() {
    echo "usage: $0 new-key KEY.pem | sign KEY.pem PACKAGE |" \
        "manifest KEY.pem PACKAGE VERSION URL [NOTES] [DAYS]" >&2
    exit 2
}
sign() { openssl pkeyutl -sign -inkey "$1" -rawin -in "$2" | base64 -w0; }
case "${1:-}" in
new-key)
    [ $# -eq 2 ] && [ ! -e "$2" ] || { echo "usage: $0 new-key KEY.pem (a new file)" >&2; exit 2; }
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | base64 -w0
    echo
    ;;
sign)
    [ $# -eq 3 ] || { echo "usage: $0 sign KEY.pem PACKAGE" >&2; exit 2; }
    sign "$2" "$3"
    echo
    ;;
manifest)
    [ $# -ge 5 ] && [ $# -le 7 ] || usage
    key=$2 package=$3 version=$4 url=$5 notes=${6:-} days=${7:-30}
    [[ $days =~ ^[1-9][0-9]{0,4}$ ]] || { echo "DAYS must be a whole number of days" >&2; exit 2; }
    # Only the notes may span lines: the signed text gives every other member one line.
    if [[ $version == *[$'\n\r']* || $url == *[$'\n\r']* ]]; then
        echo "VERSION and URL must be one line each" >&2
        exit 2
    fi
    size=$(stat -c %s -- "$package")
    sha256=$(sha256sum <"$package" | cut -d' ' -f1)
    expires=$(($(date +%s) + days * 86400))
    text=$(mktemp)
    trap 'rm -f "$text"' EXIT
    printf 'korvello-manifest 1\nversion %s\nurl %s\nsize %s\nsha256 %s\nexpires %s\nnotes %s' \
        "$version" "$url" "$size" "$sha256" "$expires" "$notes" >"$text"
    python3 - "$version" "$notes" "$url" "$(sign "$key" "$package")" "$size" "$sha256" \
        "$expires" "$(sign "$key" "$text")" <<'EOF'
import json, sys
version, notes, url, sig, size, sha256, expires, manifest_sig = sys.argv[1:]
print(json.dumps({"version": version, "notes": notes, "url": url, "sig": sig,
                  "size": int(size), "sha256": sha256, "expires": int(expires),
                  "manifest_sig": manifest_sig}, ensure_ascii=False, indent=2))
EOF
    ;;
*)
    usage
    ;;
esac
