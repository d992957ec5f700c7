#!/usr/bin/python3
"""Presigns requests with botocore, as an independent check of the object store's signer.

Reads a JSON list of cases on stdin; each has method, base (scheme://host[:port]/bucket
path/), key (raw, empty for the bucket itself), query ([name, value] pairs), headers,
access_key, secret_key, token (or null), region, timestamp (yyyymmddThhmmssZ) and
expires. Writes a JSON list of {url, canonical_request, string_to_sign, signature}.
Runs offline: nothing is sent.
"""
import json
import sys
from urllib.parse import quote

from botocore.auth import S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def presign(case):
    url = case["base"] + quote(case["key"], safe="/~")
    if case["query"]:
        url += "?" + "&".join(
            quote(k, safe="-_.~") + "=" + quote(v, safe="-_.~") for k, v in case["query"]
        )
    request = AWSRequest(method=case["method"], url=url, headers=dict(case["headers"]))
    auth = S3SigV4QueryAuth(
        Credentials(case["access_key"], case["secret_key"], case["token"]),
        "s3",
        case["region"],
        expires=case["expires"],
    )
    request.context["timestamp"] = case["timestamp"]
    auth._modify_request_before_signing(request)
    canonical_request = auth.canonical_request(request)
    string_to_sign = auth.string_to_sign(request, canonical_request)
    signature = auth.signature(string_to_sign, request)
    auth._inject_signature_to_request(request, signature)
    return {
        "url": request.url,
        "canonical_request": canonical_request,
        "string_to_sign": string_to_sign,
        "signature": signature,
    }


json.dump([presign(c) for c in json.load(sys.stdin)], sys.stdout)
