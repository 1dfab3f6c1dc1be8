#!/usr/bin/env bash
# Release signing with OpenSSL's Ed25519.
#   sign-release.sh new-key KEY.pem   makes a release key and prints its public half, the
#                                     value of -DKORVELLO_UPDATE_KEY
#   sign-release.sh sign KEY.pem PKG  prints the manifest's "sig" for the package PKG
# Keep KEY.pem off the build machines: only its public half goes into the application.
set -euo pipefail
case "${1:-}" in
new-key)
    [ $# -eq 2 ] && [ ! -e "$2" ] || { echo "usage: $0 new-key KEY.pem (a new file)" >&2; exit 2; }
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | base64 -w0
    echo
    ;;
sign)
    [ $# -eq 3 ] || { echo "usage: $0 sign KEY.pem PACKAGE" >&2; exit 2; }
    openssl pkeyutl -sign -inkey "$2" -rawin -in "$3" | base64 -w0
    echo
    ;;
*)
    echo "usage: $0 new-key KEY.pem | sign KEY.pem PACKAGE" >&2
    exit 2
    ;;
esac
