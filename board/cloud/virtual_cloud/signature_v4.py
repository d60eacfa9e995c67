"""AWS Signature Version 4 in the query of a URL, with expiry.

Run as a program it checks itself against the published example of a pre-signed URL.
"""

import calendar
import hashlib
import hmac
import time
from dataclasses import dataclass
from urllib.parse import quote, unquote

ALGORITHM = "AWS4-HMAC-SHA256"
SERVICE = "s3"
UNSIGNED = "UNSIGNED-PAYLOAD"
DATE = "%Y%m%dT%H%M%SZ"
LONGEST_LIFE_S = 604800
_SIGNATURE = "X-Amz-Signature"
_PARAMETERS = {
    "X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders", _SIGNATURE
}  # fmt: skip


@dataclass
class Key:
    name: str
    secret: str
    region: str

    def scope(self, date):
        return f"{date[:8]}/{self.region}/{SERVICE}/aws4_request"

    def sign(self, date, text):
        key = b"AWS4" + self.secret.encode()
        for part in (*self.scope(date).split("/"), text):
            last = hmac.new(key, part.encode(), hashlib.sha256)
            key = last.digest()
        return last.hexdigest()


@dataclass
class Message:
    """What is signed of a request; names of headers are small."""

    method: str
    path: str  # as in the URL
    query: list  # pairs, decoded
    headers: dict

    def canonical(self, signed):
        pairs = sorted((_encoded(name), _encoded(value)) for name, value in self.query if name != _SIGNATURE)
        lines = [f"{name}:{' '.join(self.headers.get(name, '').split())}" for name in signed]
        return "\n".join(
            [
                self.method,
                quote(unquote(self.path), safe="/-_.~"),
                "&".join(f"{name}={value}" for name, value in pairs),
                *lines,
                "",
                ";".join(signed),
                UNSIGNED,
            ]
        )


class Refused(Exception):
    """A request that nobody with the key has signed."""

    def __init__(self, code, message, **details):
        super().__init__(message)
        self.code = code
        self.details = details


def pairs(query):
    """A query's names and values in their order; a plus is a plus."""
    found = [part.partition("=") for part in query.split("&") if part]
    return [(unquote(name), unquote(value)) for name, _, value in found]


def presigned(key, message, life_s, now):
    """The query of the URL with which this request may be made until so many seconds from now."""
    date = time.strftime(DATE, time.gmtime(now))
    signed = sorted(message.headers)
    query = message.query + [
        ("X-Amz-Algorithm", ALGORITHM),
        ("X-Amz-Credential", f"{key.name}/{key.scope(date)}"),
        ("X-Amz-Date", date),
        ("X-Amz-Expires", str(life_s)),
        ("X-Amz-SignedHeaders", ";".join(signed)),
    ]
    complete = Message(message.method, message.path, query, message.headers)
    signature = key.sign(date, _to_sign(key, date, complete.canonical(signed)))
    return "&".join(f"{_encoded(name)}={_encoded(value)}" for name, value in [*query, (_SIGNATURE, signature)])


def check(key, message, now):
    """Throws Refused unless the query holds a good signature of all that matters."""
    given = _parameters(key, message.query)
    date = given["X-Amz-Date"]
    if now >= calendar.timegm(time.strptime(date, DATE)) + int(given["X-Amz-Expires"]):
        raise Refused("AccessDenied", "Request has expired", Expires=given["X-Amz-Expires"])
    signed = given["X-Amz-SignedHeaders"].split(";")
    loose = [name for name in message.headers if name.startswith("x-amz-") and name not in signed]
    if loose or "host" not in signed:
        raise Refused(
            "AccessDenied",
            "There were headers present in the request which were not signed",
            HeadersNotSigned=", ".join(loose or ["host"]),
        )
    canonical = message.canonical(signed)
    text = _to_sign(key, date, canonical)
    if not hmac.compare_digest(key.sign(date, text).encode(), given[_SIGNATURE].encode()):
        raise Refused(
            "SignatureDoesNotMatch",
            "The request signature we calculated does not match the signature you provided.",
            SignatureProvided=given[_SIGNATURE],
            StringToSign=text,
            CanonicalRequest=canonical,
        )


def _parameters(key, query):
    """The query's part that tells of the signature; each once, and of this key."""
    names = [name for name, _ in query if name.startswith("X-Amz-")]
    given = dict(query)
    if sorted(names) != sorted(_PARAMETERS) or given["X-Amz-Algorithm"] != ALGORITHM:
        raise Refused("AuthorizationQueryParametersError", "The query has not the parameters of one signature.")
    try:
        time.strptime(given["X-Amz-Date"], DATE)
        life = int(given["X-Amz-Expires"])
    except ValueError:
        life = -1
    if not 0 <= life <= LONGEST_LIFE_S:
        raise Refused("AuthorizationQueryParametersError", "No such date or expiry.")
    if given["X-Amz-Credential"] != f"{key.name}/{key.scope(given['X-Amz-Date'])}":
        raise Refused("InvalidAccessKeyId", "No such key.")
    return given


def _to_sign(key, date, canonical):
    return "\n".join([ALGORITHM, date, key.scope(date), hashlib.sha256(canonical.encode()).hexdigest()])


def _encoded(text):
    return quote(text, safe="-_.~")


def check_published_example():
    """GET of test.txt from examplebucket, good for a day."""
    key = Key("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1")
    message = Message("GET", "/test.txt", [], {"host": "examplebucket.s3.amazonaws.com"})
    now = calendar.timegm((2013, 5, 24, 0, 0, 0))
    query = presigned(key, message, 86400, now)
    expected = "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"
    if not query.endswith(f"&{_SIGNATURE}={expected}"):
        raise SystemExit(f"not the published signature: {query}")
    check(key, Message("GET", "/test.txt", pairs(query), message.headers), now)


if __name__ == "__main__":
    check_published_example()
    print("as published")
