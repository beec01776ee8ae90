#!/usr/bin/env bash
# Makes the certificates of the integration tests in DIR (default: ./test-certs):
#   ca.pem / ca.der / ca.key          the test CA (the tests trust it)
#   server.pem / server.key           "localhost", DNS:localhost and IP:127.0.0.1, signed by the test CA
#   untrusted-ca.pem / .key           a second CA that nobody trusts
#   untrusted-server.pem / .key       "localhost" again, signed by the untrusted CA
#   wrong-name.pem / .key             "elsewhere.invalid" only, signed by the test CA
#   expired.pem / .key                "localhost" as server.pem, but valid in January 2020 only
# Does nothing when DIR already holds a complete, still valid set.
set -euo pipefail

dir=${1:-test-certs}
mkdir -p "$dir"
cd "$dir"

files=(ca.pem ca.der ca.key server.pem server.key untrusted-ca.pem untrusted-ca.key
  untrusted-server.pem untrusted-server.key wrong-name.pem wrong-name.key expired.pem expired.key)
complete=1
for f in "${files[@]}"; do [ -s "$f" ] || complete=0; done
if [ "$complete" = 1 ] && openssl x509 -checkend 86400 -noout -in server.pem >/dev/null 2>&1 \
  && openssl x509 -checkend 86400 -noout -in ca.pem >/dev/null 2>&1; then
  exit 0
fi

work=$(mktemp -d "./.make.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/ca.ext" <<'EOF'
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
EOF
cat >"$work/server.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
EOF

make_ca() { # name subject
  openssl req -new -newkey rsa:2048 -nodes -keyout "$work/$1.key" -subj "$2" -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -signkey "$work/$1.key" -days 3650 -sha256 \
    -extfile "$work/ca.ext" -out "$work/$1.pem" 2>/dev/null
}
make_server() { # name ca
  openssl req -new -newkey rsa:2048 -nodes -keyout "$work/$1.key" -subj "/CN=localhost" \
    -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" -CAcreateserial \
    -days 825 -sha256 -extfile "$work/server.ext" -out "$work/$1.pem" 2>/dev/null
}

make_ca ca "/CN=Orvanel WsBridge32 Test CA"
make_server server ca
make_ca untrusted-ca "/CN=Orvanel WsBridge32 Untrusted Test CA"
make_server untrusted-server untrusted-ca

# A name the tests never connect to.
sed 's/^subjectAltName=.*/subjectAltName=DNS:elsewhere.invalid/' "$work/server.ext" >"$work/wrong-name.ext"
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/wrong-name.key" -subj "/CN=elsewhere.invalid" \
  -out "$work/wrong-name.csr" 2>/dev/null
openssl x509 -req -in "$work/wrong-name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 825 -sha256 -extfile "$work/wrong-name.ext" -out "$work/wrong-name.pem" 2>/dev/null

# Validity in the past: only openssl ca sets a start date.
cat >"$work/expired.cnf" <<EOF2
[ca]
default_ca = test
[test]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[server]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EOF2
touch "$work/index.txt"
echo 01 >"$work/serial"
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/expired.key" -subj "/CN=localhost" \
  -out "$work/expired.csr" 2>/dev/null
openssl ca -batch -config "$work/expired.cnf" -cert "$work/ca.pem" -keyfile "$work/ca.key" \
  -in "$work/expired.csr" -out "$work/expired.pem" -extensions server -notext \
  -startdate 20200101000000Z -enddate 20200201000000Z >/dev/null 2>&1
openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"
openssl verify -CAfile "$work/ca.pem" "$work/server.pem" >/dev/null

for f in "${files[@]}"; do mv -f "$work/$f" "./$f"; done
