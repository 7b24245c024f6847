#!/usr/bin/env bash
# Regenerates the profile payload fixtures with the openssl command line, an
# implementation independent of ours. The tests only read the results.
#
# Key: the key text (user name, ":", password, as UTF-8 bytes) repeated and
# cut to 32 bytes; IV: the first 16 bytes of the key. ":" is the separator the
# tests are built with.
set -euo pipefail
cd "$(dirname "$0")"
export LC_ALL=C

SEP=':'

key_hex() {  # user password
    local text_hex hex
    text_hex=$(printf '%s%s%s' "$1" "$SEP" "$2" | od -An -v -tx1 | tr -d ' \n')
    hex=$text_hex
    while [ ${#hex} -lt 64 ]; do hex="$hex$text_hex"; done
    printf '%s' "${hex:0:64}"
}

key_text_len() { printf '%s%s%s' "$1" "$SEP" "$2" | wc -c; }

encrypt() {  # user password plaintext-file out-file [extra openssl options]
    local key
    key=$(key_hex "$1" "$2")
    openssl enc -aes-256-cbc -e -K "$key" -iv "${key:0:32}" -base64 -in "$3" -out "$4" "${@:5}"
}

check_len() {  # user password expected
    local n
    n=$(key_text_len "$1" "$2")
    [ "$n" -eq "$3" ] || { echo "key text of $1 is $n bytes, not $3" >&2; exit 1; }
}

# Plaintexts.
cat > profile.plain <<'TEXT'
[Interface]
PrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
Address = 10.8.0.2/32
DNS = 10.8.0.1
# Zürich – café ☕

[Peer]
PublicKey = BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=
Endpoint = 192.0.2.10:51820
AllowedIPs = 0.0.0.0/0, ::/0
TEXT
printf '%s' '32 bytes of text, no newline.abc' > block32.plain
printf 'abc\377\376' > not_utf8.plain
printf 'abc\342\202' > cut_utf8.plain
printf ' \t leading and trailing blanks are kept \n\n' > blanks.plain

# Key texts of 5, 32 and 40 bytes.
check_len ab cd 5
check_len jo@example.com 'Pässwörd-123456' 32
check_len someone.long@example.org 'hunter2-secret!' 40

encrypt ab cd profile.plain short_key.b64                      # wrapped at 64 columns
encrypt jo@example.com 'Pässwörd-123456' profile.plain exact_key.b64 -A   # one line
encrypt someone.long@example.org 'hunter2-secret!' profile.plain long_key.b64
encrypt ab cd block32.plain block32.b64                        # ends in a whole padding block
encrypt ab cd not_utf8.plain not_utf8.b64
encrypt ab cd cut_utf8.plain cut_utf8.b64
encrypt ab cd blanks.plain blanks.b64

# Raw blocks without padding, so that the last block's padding is wrong.
printf '0123456789abcde\000' > pad_zero.raw          # last byte 0
printf '0123456789abcde\021' > pad_17.raw            # last byte 17
printf '0123456789abcd\001\002' > pad_mixed.raw      # 2 after a 1
for f in pad_zero pad_17 pad_mixed; do
    encrypt ab cd "$f.raw" "$f.b64" -nopad
    rm "$f.raw"
done

# 15 bytes: not a whole block.
printf '0123456789abcde' | openssl base64 > short15.b64
