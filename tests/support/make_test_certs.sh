#!/bin/sh
# Makes the certificates and keys of the TLS tests in DIR with the openssl command:
#   ca.pem ca.key            the test CA (also ca.der; trust/ holds ca.pem, hashed/ a rehashed copy)
#   server.pem server.key    "localhost", names localhost, 127.0.0.1 and ::1, signed by the CA
#   other.pem other.key      "other.example", signed by the CA
#   expired.pem expired.key  "localhost", valid only in 2020, signed by the CA
#   rogue.pem rogue.key      "localhost", signed by a CA nobody trusts
#   weak.pem weak.key        "localhost" with a 1024-bit RSA key, signed by the CA
#   client.pem client.key    "kor client", signed by the CA; client_enc.key is the key encrypted
#                            with the pass phrase in client_pass.txt; client.der client_key.der
#   chain/                   a chain CA > intermediate > leaf "localhost" (leaf_chain.pem holds
#                            leaf and intermediate)
# Usage: make_test_certs.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=kor test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl x509 -in ca.pem -outform DER -out ca.der

# leaf NAME CN SAN [ISSUER] [KEYSPEC]
leaf() {
  name=$1 cn=$2 san=$3 issuer=${4:-ca} keyspec=${5:-rsa:2048}
  q openssl req -newkey "$keyspec" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" > "$name.ext"
  q openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -days 30 \
    -extfile "$name.ext" -out "$name.pem"
  rm -f "$name.csr" "$name.ext"
}

leaf server localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf other other.example "DNS:other.example"
leaf weak localhost "DNS:localhost,IP:127.0.0.1" ca rsa:1024
leaf client "kor client" "DNS:kor-client"

# A CA nobody trusts, and a certificate for the right name from it.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout rogueca.key -out rogueca.pem -days 30 -subj "/CN=rogue CA" \
  -addext basicConstraints=critical,CA:TRUE
leaf rogue localhost "DNS:localhost,IP:127.0.0.1" rogueca

# A certificate of 2020: "openssl ca" sets the dates.
mkdir -p cadb
: > cadb/index.txt
echo 1000 > cadb/serial
cat > cadb/ca.cnf <<EOF
[ca]
default_ca = test
[test]
database = cadb/index.txt
serial = cadb/serial
new_certs_dir = cadb
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = anything
copy_extensions = copy
[anything]
commonName = supplied
EOF
q openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
q openssl ca -batch -config cadb/ca.cnf -in expired.csr -out expired.pem -startdate 20200101000000Z \
  -enddate 20200201000000Z -notext
rm -f expired.csr

# The client key under a pass phrase, and the client certificate and key as DER.
printf 'open sesame 42' > client_pass.txt
q openssl pkey -in client.key -out client_enc.key -aes256 -passout file:client_pass.txt
openssl x509 -in client.pem -outform DER -out client.der
openssl pkey -in client.key -outform DER -out client_key.der

# A three-level chain: root > intermediate > leaf.
mkdir -p chain
q openssl req -x509 -newkey rsa:2048 -nodes -keyout chain/root.key -out chain/root.pem -days 30 \
  -subj "/CN=kor chain root" -addext basicConstraints=critical,CA:TRUE
q openssl req -newkey rsa:2048 -nodes -keyout chain/inter.key -out chain/inter.csr -subj "/CN=kor chain inter"
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n' > chain/inter.ext
q openssl x509 -req -in chain/inter.csr -CA chain/root.pem -CAkey chain/root.key -CAcreateserial -days 30 \
  -extfile chain/inter.ext -out chain/inter.pem
(cd chain && leaf leaf localhost "DNS:localhost,IP:127.0.0.1" inter)
cat chain/leaf.pem chain/inter.pem > chain/leaf_chain.pem
mkdir -p chain/trust
cp chain/root.pem chain/trust/

# Trust directories: one read file by file, one hashed for OpenSSL's lookup.
mkdir -p trust hashed empty
cp ca.pem trust/
echo "not a certificate" > trust/README
cp ca.pem hashed/
q openssl rehash hashed
echo ok
