#!/usr/bin/env bash
# Certificates for the QUIC tests, made at configure time into $1 (kept nowhere else):
#   root      the test build's embedded root, self-signed for $2, presented by the test node
#   wrong-name  signed by root, but for another name
#   other-root  self-signed for $2, from a root the test build does not know
set -euo pipefail
out=$1
name=$2
mkdir -p "$out"
cd "$out"
[ -s root.pem ] && [ -s wrong-name.pem ] && [ -s other-root.pem ] && exit 0
sans="subjectAltName=DNS:$name,DNS:localhost,IP:127.0.0.1,IP:::1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key root.key
openssl req -x509 -new -key root.key -out root.pem -days 3650 -subj "/CN=$name" -set_serial 1 \
  -addext "$sans" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
key wrong-name.key
openssl req -new -key wrong-name.key -subj "/CN=other.$name" -addext "subjectAltName=DNS:other.$name,IP:127.0.0.1" \
  -CA root.pem -CAkey root.key -days 3650 -set_serial 2 -copy_extensions copy -out wrong-name.pem 2>/dev/null
key other-root.key
openssl req -x509 -new -key other-root.key -out other-root.pem -days 3650 -subj "/CN=$name" -set_serial 1 \
  -addext "$sans" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
