#!/bin/sh
# Makes the fixtures of the loopback HTTPS tests: a test authority (ca.pem),
# a server certificate it signs for localhost, 127.0.0.1 and ::1
# (server.pem, server.key), and a second authority that signed nothing the
# server shows (other-ca.pem). The authorities' keys are thrown away.
# Long validity so the committed files outlive the project.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
days=10000

openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout "$tmp/ca.key" -out ca.pem -days "$days" -subj "/CN=qirv test authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout "$tmp/other.key" -out other-ca.pem -days "$days" -subj "/CN=qirv unrelated authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout server.key -out "$tmp/server.csr" -subj "/CN=localhost"
cat > "$tmp/ext.cnf" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
openssl x509 -req -in "$tmp/server.csr" -CA ca.pem -CAkey "$tmp/ca.key" -CAcreateserial \
  -CAserial "$tmp/ca.srl" -out server.pem -days "$days" -extfile "$tmp/ext.cnf"

openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout "$tmp/untrusted-ca.key" -out "$tmp/untrusted-ca.pem" -days "$days" -subj "/CN=qirv untrusting authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout untrusted-server.key -out "$tmp/untrusted.csr" -subj "/CN=localhost"
openssl x509 -req -in "$tmp/untrusted.csr" -CA "$tmp/untrusted-ca.pem" -CAkey "$tmp/untrusted-ca.key" \
  -CAcreateserial -CAserial "$tmp/untrusted-ca.srl" -out untrusted-server.pem -days "$days" -extfile "$tmp/ext.cnf"
