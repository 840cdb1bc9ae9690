"""Checks the helper's replies against the API contract, docs/openapi.yaml.

harness.get() calls check() for every reply it receives, so every end-to-end test that talks to
the API also holds the contract to what the helper really answers: when the two disagree, that
test fails. The schemas are checked by jsonschema (Draft 2020-12, the dialect of OpenAPI 3.1);
this module only finds the part of the document that describes a reply: the operation of the
path and method, or, for a method that the path does not take (OPTIONS among them), the answers
that the path's operation lists under x-other-methods, and for a path that the document does not
list, those of x-other-paths.

check(method, target, origin, response) raises AssertionError naming what disagrees.
"""

import json
import os
import urllib.parse

import jsonschema
import yaml

DOCUMENT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "docs", "openapi.yaml")
FILE_PREFIX = "/v1/file/"
CORS_HEADERS = ("access-control-allow-origin", "vary", "access-control-allow-methods",
                "access-control-allow-private-network", "access-control-expose-headers")

_doc = None


def document():
    global _doc
    if _doc is None:
        with open(DOCUMENT, encoding="utf-8") as f:
            _doc = yaml.safe_load(f)
        assert str(_doc.get("openapi", "")).startswith("3.1."), "docs/openapi.yaml is not OpenAPI 3.1"
        for name in _doc["components"]["schemas"]:
            jsonschema.Draft202012Validator.check_schema(_doc["components"]["schemas"][name])
    return _doc


def _resolve(obj):
    """Follows a local $ref of an OpenAPI object (response, header) to what it names."""
    while isinstance(obj, dict) and "$ref" in obj:
        ref = obj["$ref"]
        assert ref.startswith("#/"), ref
        obj = document()
        for part in ref[2:].split("/"):
            obj = obj[part.replace("~1", "/").replace("~0", "~")]
    return obj


def _validate(instance, schema, what):
    """Validates against a schema of the document; its $refs resolve within the document."""
    root = dict(document())
    root.pop("$ref", None)
    root.update({"$schema": "https://json-schema.org/draft/2020-12/schema", "allOf": [schema]})
    errors = sorted(jsonschema.Draft202012Validator(root).iter_errors(instance), key=str)
    assert not errors, f"{what}: {instance!r} breaks the contract: {errors[0].message}"


def _path_item(path):
    paths = document()["paths"]
    if path in paths:
        return path, paths[path]
    for template, item in paths.items():
        prefix, brace, _ = template.partition("{")
        if brace and prefix == FILE_PREFIX and path.startswith(prefix):
            return template, item
    return "x-other-paths", None


METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def _responses(item, method):
    """The responses that a method gets on a path item (None for a path not listed), or None."""
    if not method.isupper():
        return None
    method = method.lower()
    if item is None:
        return document()["x-other-paths"].get(method)
    if method in item:
        return item[method]["responses"]
    for name in METHODS:
        other = item.get(name, {}).get("x-other-methods", {})
        if method in other:
            return other[method]
    return None


def check(method, target, origin, response):
    path = urllib.parse.unquote(target.split("?", 1)[0], errors="surrogateescape")
    where, item = _path_item(path)
    responses = _responses(item, method)
    what = f"{method} {target} ({where})"
    assert responses is not None, f"{what}: the method is not in the contract"
    reply = _resolve(responses.get(str(response.status)))
    assert reply is not None, f"{what}: status {response.status} is not in the contract"
    what += f" -> {response.status}"

    # The headers whose value echoes the request's are listed apart, under x-echoed-headers.
    headers = {**(reply.get("headers") or {}), **(reply.get("x-echoed-headers") or {})}
    documented = {name.lower(): _resolve(h) for name, h in headers.items()}
    for name in response.headers.names():
        if name.lower() == "content-type":
            continue
        assert name.lower() in documented, f"{what}: header {name} is not in the contract"
        for value in response.headers.get_all(name):
            _validate(value, documented[name.lower()]["schema"], f"{what}: header {name}")
    for name, header in documented.items():
        if header.get("required"):
            assert name in response.headers, f"{what}: required header {name} is missing"

    # The CORS headers, where the reply may carry them, come exactly with an allowed Origin.
    cors = [n for n in CORS_HEADERS if n in documented]
    if cors:
        allowed = origin in _resolve(documented["access-control-allow-origin"])["x-allowed-origins"]
        for name in cors:
            assert (name in response.headers) == allowed, \
                f"{what}: {name} {'missing' if allowed else 'sent'} for Origin {origin!r}"
        if allowed:
            assert response.headers["Access-Control-Allow-Origin"] == origin, what

    content = reply.get("content")
    if not content or method == "HEAD":
        assert response.body == b"", f"{what}: a body where the contract has none"
        return
    ctype = response.headers.get("Content-Type")
    assert ctype in content, f"{what}: Content-Type {ctype!r} is not in the contract"
    if "Content-Length" in response.headers:
        assert int(response.headers["Content-Length"]) == len(response.body), f"{what}: Content-Length"
    if ctype == "application/json":
        _validate(json.loads(response.body.decode("utf-8")), content[ctype]["schema"], f"{what}: body")
