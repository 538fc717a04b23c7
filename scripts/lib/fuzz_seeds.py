#!/usr/bin/env python3
"""Writes the seed inputs of a fuzz target of the live path into a folder,
made of what the tests send: relay messages wrapping the test orders, token
responses with the ID tokens of the sign-in tests, and the browser's
returns to the callback listener.

Usage: scripts/lib/fuzz_seeds.py TARGET FOLDER   (run from the repository)
"""
import base64
import json
import pathlib
import sys


def b64url(text: str) -> str:
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def jwt(payload: str, header: str = '{"alg":"RS256","kid":"k1","typ":"JWT"}') -> str:
    return b64url(header) + "." + b64url(payload) + ".c2lnbmF0dXJl"


def relay_messages():
    # The chat filter and its neighbours, as the live dialog's tests send them.
    yield '{"type": "hello", "data": "x"}'
    yield '{"type": "CHAT", "data": "{}"}'
    yield '{"type": "chat", "data": null}'
    yield '{"type": "chat"}'
    yield '{"type": "chat", "data": {"id": 1}}'
    yield '{"type": 7}'
    yield '[1, "chat"]'
    yield '{"type": "chat", "data": "\\uae40\\ucca0\\uc218 \\ud83d\\ude00 \\b\\f\\n\\r\\t\\u0001"}'
    # Every test order, whole and one by one, as the data of a chat message.
    for path in sorted(pathlib.Path("tests/data/orders").iterdir()):
        try:
            text = path.read_bytes().decode("utf-8-sig")
            document = json.loads(text)
        except (UnicodeDecodeError, ValueError):
            continue
        yield json.dumps({"type": "chat", "data": text})
        for order in document if isinstance(document, list) else [document]:
            yield json.dumps({"type": "chat", "data": json.dumps(order, ensure_ascii=False)}, ensure_ascii=False)


def token_responses():
    def answer(id_token_json: str) -> str:
        return '{"access_token":"at","token_type":"Bearer","expires_in":3600,"id_token":' + id_token_json + "}"

    yield answer(json.dumps(jwt('{"sub":"user-7f3a","email":"operator@shop.test"}')))
    yield answer(json.dumps(jwt('{"email":"점원@가게.kr","sub":null,"aud":["a","b"],"exp":1714521600}')))
    yield answer(json.dumps(jwt('{"sub":1234,"email":"operator@shop.test"}')))
    yield answer(json.dumps(jwt('["user-7f3a"]')))
    yield answer(json.dumps(jwt("7")))
    yield answer(json.dumps(b64url("{}") + "=." + b64url('{"a":1}') + "==.!!"))
    for token in ("e30.e30", "e30.e30.c2ln.c2ln", "e30.eyJhYmMiOjF9A.c2ln", "e30.e30."):
        yield answer(json.dumps(token))
    yield answer("42")
    yield '{"access_token":"at","token_type":"Bearer"}'
    yield '{"error":"invalid_grant","error_description":"code expired"}'
    yield "[]"


def callback_queries():
    state = "q5ZcWcD0bSPqAYN0G9Nwqm6V8i0xAKc1f3sRUPmxXjg"
    yield "code=made-up-code&state=" + state
    yield "state=" + state + "&code=4%2F0AY0e-g7&scope=openid+email"
    yield "error=access_denied&error_description=The+user+denied&state=" + state
    yield "code=c&state=a&state=b"
    yield "code=&state=" + state
    yield "=x&&state=%41%2b+b&code=%00%zz%4"
    yield "state"


SEEDS = {"relay_message": relay_messages, "token_response": token_responses, "callback_query": callback_queries}


def main() -> int:
    if len(sys.argv) != 3 or sys.argv[1] not in SEEDS:
        print(__doc__, file=sys.stderr)
        return 2
    folder = pathlib.Path(sys.argv[2])
    folder.mkdir(parents=True, exist_ok=True)
    for number, seed in enumerate(SEEDS[sys.argv[1]]()):
        (folder / f"seed-{number:02d}").write_bytes(seed.encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
