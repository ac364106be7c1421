#!/usr/bin/python3
"""Reads an encrypted folder's metadata document and one encrypted file with nothing but
the published format, Python's cryptography package and the openssl command.

usage: independentcheck.py DOCUMENT SIGNATURE_B64 PRIVATE_KEY_PEM USER ENCRYPTED_NAME ENCRYPTED_FILE PLAIN_FILE

DOCUMENT is the metadata document as the server stores it, SIGNATURE_B64 the signature
header that came with it. Exits 0 and prints "ok" when everything matches."""

import base64
import gzip
import json
import os
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    doc_path, sig_path, key_path, user, enc_name, enc_file, plain_file = sys.argv[1:8]
    document = json.load(open(doc_path, encoding="utf-8"))
    signature = base64.b64decode(open(sig_path, "rb").read())
    private_key = serialization.load_pem_private_key(open(key_path, "rb").read(), password=None)

    if document.get("version") != "2.0":
        fail("version is %r" % document.get("version"))

    # The metadata key, encrypted for each user with RSA-OAEP (SHA-256, MGF1 SHA-256).
    users = {u["userId"]: u for u in document["users"]}
    oaep = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
    metadata_key = private_key.decrypt(base64.b64decode(users[user]["encryptedMetadataKey"]), oaep)
    if len(metadata_key) != 16:
        fail("metadata key has %d bytes" % len(metadata_key))

    # The inner document: gzip, then AES-128-GCM with a 16-byte nonce, tag appended.
    meta = document["metadata"]
    nonce = base64.b64decode(meta["nonce"])
    cipher_part, _, nonce_part = meta["ciphertext"].partition("|")
    if base64.b64decode(nonce_part) != nonce:
        fail("the nonce in the ciphertext differs from \"nonce\"")
    cipher = base64.b64decode(cipher_part)
    if cipher[-16:] != base64.b64decode(meta["authenticationTag"]):
        fail("the tag in the ciphertext differs from \"authenticationTag\"")
    inner = json.loads(gzip.decompress(AESGCM(metadata_key).decrypt(nonce, cipher, None)))

    # The key checksums name the metadata key.
    import hashlib
    if hashlib.sha256(metadata_key).hexdigest() not in inner["keyChecksums"]:
        fail("the metadata key is not among the key checksums")

    # The file: AES-128-GCM under its own key and nonce, tag appended.
    entry = inner["files"][enc_name]
    file_key = base64.b64decode(entry["key"])
    file_nonce = base64.b64decode(entry["nonce"])
    data = open(enc_file, "rb").read()
    if data[-16:] != base64.b64decode(entry["authenticationTag"]):
        fail("the file's tag differs from the metadata")
    plain = AESGCM(file_key).decrypt(file_nonce, data, None)
    if plain != open(plain_file, "rb").read():
        fail("the decrypted file differs")

    # The signature: detached CMS over the Base64 of the compact document without
    # "filedrop" (and without the users' "encryptedFiledropKey").
    signed = dict(document)
    signed.pop("filedrop", None)
    signed["users"] = [{k: v for k, v in u.items() if k != "encryptedFiledropKey"} for u in document["users"]]
    compact = json.dumps(signed, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    with tempfile.TemporaryDirectory() as tmp:
        sig_file = os.path.join(tmp, "sig.der")
        content = os.path.join(tmp, "content")
        signer = os.path.join(tmp, "signer.pem")
        open(sig_file, "wb").write(signature)
        open(content, "wb").write(base64.b64encode(compact))
        result = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig_file,
                                 "-content", content, "-noverify", "-signer", signer, "-out", os.devnull],
                                capture_output=True, text=True)
        if result.returncode != 0:
            fail("openssl does not verify the signature: " + result.stderr)
        from cryptography import x509
        signer_cert = x509.load_pem_x509_certificate(open(signer, "rb").read())
        listed = x509.load_pem_x509_certificate(users[user]["certificate"].encode())
        if signer_cert != listed:
            fail("the signer is not the listed user")

    print("ok")


if __name__ == "__main__":
    main()
