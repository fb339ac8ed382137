"""Which mediator addresses the transport accepts, what it refuses, and that a refusal
happens before any connection is attempted."""

import re

import pytest

from norvo_halvex.mediator.grpc import parse_mediator_address
from norvo_halvex.mediator.grpc.address import split_mediator_address
from norvo_halvex.mediator.api_core import HalvexMediatorAPI
from norvo_halvex.mediator.grpc.client import HalvexMediatorGrpcClient

from support.core import closing_clients


@pytest.mark.parametrize(
    ("text", "target", "local"),
    [
        ("0.0.0.0:50051", "0.0.0.0:50051", True),  # the library's default
        ("mediator.example:50051", "mediator.example:50051", False),
        ("localhost:1", "localhost:1", True),
        ("127.0.0.9:65535", "127.0.0.9:65535", True),
        ("10.1.2.3:50051", "10.1.2.3:50051", False),
        ("[::1]:50051", "[::1]:50051", True),
        ("[2001:db8::7]:443", "[2001:db8::7]:443", False),
        ("dns:///mediator.example:443", "dns:///mediator.example:443", False),
        ("dns:localhost:50051", "dns:///localhost:50051", True),
        ("unix:/run/halvex/mediator.sock", "unix:/run/halvex/mediator.sock", True),
        ("unix:///run/halvex/mediator.sock", "unix:/run/halvex/mediator.sock", True),
        ("unix:relative.sock", "unix:relative.sock", True),
        ("mediator:00080", "mediator:80", False),
    ],
)
def test_accepted_forms(text, target, local):
    assert parse_mediator_address(text) == target
    assert split_mediator_address(text).is_local is local


@pytest.mark.parametrize(
    ("text", "fragment"),
    [
        ("localhost", "has no port"),  # no silent 443
        ("[::1]", "has no port"),
        ("dns:///mediator.example", "has no port"),
        ("mediator:99999", "outside 1..65535"),  # no wrap-around to another port
        ("mediator:0", "outside 1..65535"),
        ("mediator:", "must be a number"),
        ("mediator:5x", "must be a number"),
        (":50051", "has no host"),
        ("::1:50051", "in brackets"),
        ("[zz::1]:50051", "not an IPv6 address"),
        ("[::1:50051", "missing ']'"),
        ("http://mediator:80", "'http:' addresses (URLs) are not accepted"),
        ("HTTPS://mediator:443", "'HTTPS:' addresses (URLs) are not accepted"),
        ("ipv4:10.0.0.1:50051", "'ipv4:' addresses"),
        ("dns://8.8.8.8/mediator:50051", "DNS server"),
        ("unix:", "names no socket"),
        ("unix://host/sock", "unix:///ABSOLUTE/PATH"),
        ("", "empty"),
        ("   ", "empty"),
        ("mediator :50051", "spaces or control characters"),
        ("mediator:50051\n", "spaces or control characters"),
        ("bad_host!:50051", "not a host name"),
    ],
)
def test_refused_forms_say_what_is_wrong(text, fragment):
    with pytest.raises(ValueError, match=re.escape(fragment)):
        parse_mediator_address(text)


@pytest.mark.parametrize(
    "text",
    ["operator:hunter2@mediator:50051", "https://operator:hunter2@mediator:443", "hunter2@[::1]:50051",
     "unix:/tmp/hunter2@sock"],
)
def test_credentials_are_refused_without_being_echoed(text):
    with pytest.raises(ValueError, match="must not carry credentials") as info:
        parse_mediator_address(text)
    assert "hunter2" not in str(info.value)


@pytest.mark.parametrize("value", [50051, b"localhost:50051"])
def test_non_text_is_a_type_error(value):
    with pytest.raises(TypeError, match="must be a str"):
        parse_mediator_address(value)


@pytest.mark.parametrize("address", [None, "0.0.0.0:50051"])
def test_core_accepts_the_default_address(address):
    with closing_clients() as make:
        assert make(address).grpc_client.mediator_address == "0.0.0.0:50051"


@pytest.mark.parametrize("make", [HalvexMediatorGrpcClient, HalvexMediatorAPI])
def test_client_and_core_pass_an_address_refusal_on(make):
    with pytest.raises(ValueError, match="mediator address 'mediator.example' has no port"):
        make("mediator.example")
