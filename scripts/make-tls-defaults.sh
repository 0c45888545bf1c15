#!/usr/bin/env bash
# Makes the shared TLS material every linked computer must hold: a private CA, and a server
# certificate for the fixed server name that clients check. Run once; the results are shipped
# in data/tls/ and can be overridden per user in ~/.config/zelko/tls/.
set -euo pipefail
out=${1:-data/tls}
name=${2:-peer.zelko.internal}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl ecparam -name prime256v1 -genkey -noout -out "$work/ca-key.pem"
openssl req -x509 -new -key "$work/ca-key.pem" -sha256 -days 36500 \
  -subj "/CN=Zelko peer CA" -out "$out/ca.pem"
openssl ecparam -name prime256v1 -genkey -noout -out "$work/server-ec.pem"
openssl pkcs8 -topk8 -nocrypt -in "$work/server-ec.pem" -out "$out/server-key.pem"
openssl req -new -key "$out/server-key.pem" -subj "/CN=$name" -out "$work/server.csr"
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$name" > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$out/ca.pem" -CAkey "$work/ca-key.pem" \
  -CAcreateserial -CAserial "$work/ca.srl" -days 36500 -sha256 -extfile "$work/ext" -out "$work/server.pem"
cat "$work/server.pem" "$out/ca.pem" > "$out/server-chain.pem"
printf '%s' "$name" > "$out/server-name"
chmod 600 "$out/server-key.pem"
