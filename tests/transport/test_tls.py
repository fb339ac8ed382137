"""TLS, mutual TLS and bearer tokens against the simulator on loopback, with real
certificates (trustme) and real gRPC on both sides."""

import logging
import os
import pickle

import grpc
import pytest

from norvo_halvex.mediator.grpc import ConnectionSettings
from norvo_halvex.mediator.grpc.settings import ENVIRONMENT_VARIABLES
from norvo_halvex.mediator.grpc.client import HalvexMediatorGrpcClient
from norvo_halvex.mediator.grpc.exception.HalvexSecurityError import HalvexSecurityError
from norvo_halvex.mediator.grpc.token import TokenFile, TokenFileError
from norvo_halvex.mediator.mediator_client_exception import MediatorClientException
from norvo_halvex.mediator.simulator import start_simulator
from quarn_frame_protocol.quarn_message import QuarnMessage
from quarn_frame_protocol.quarn_object_id_enum import ObjectIdEnum as O

from support.core import closing_clients
from support.transport import RecordingInterceptor

SERIAL = "HX1000002"


def serve(fleet, tls_files, *, tls=True, client_ca=False, token=None, cert="server"):
    kw = {}
    if tls:
        kw.update(tls_cert=getattr(tls_files, f"{cert}_cert"), tls_key=getattr(tls_files, f"{cert}_key"))
    if client_ca:
        kw["client_ca"] = tls_files.ca
    if token is not None:
        kw["token_file"] = token
    return start_simulator(fleet, **kw)


def read_serial(address, **settings):
    settings.setdefault("timeout", 5)
    with HalvexMediatorGrpcClient(address, settings=ConnectionSettings(**settings)) as client:
        return client.read_element(SERIAL, O.serial).serial


def refusal(address, **settings) -> HalvexSecurityError:
    """The error of a refused read; it pickles and carries no chain: picklers that follow the
    chain (tblib, as Dask installs it) must not meet gRPC's call object, which holds locks."""
    with pytest.raises(HalvexSecurityError) as info:
        read_serial(address, **settings)
    err = info.value
    assert err.__context__ is None and err.__cause__ is None
    copy = pickle.loads(pickle.dumps(err))
    assert (copy.problem, copy.code(), copy.details(), copy.message, str(copy)) == (
        err.problem, err.code(), err.details(), err.message, str(err))
    return err


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_tls_with_the_right_ca(fleet, tls_files, host):
    with serve(fleet, tls_files) as sim:
        assert read_serial(f"{host}:{sim.port}", tls_ca=tls_files.ca) == SERIAL


@pytest.mark.parametrize(
    ("cert", "client", "problem", "advice"),
    [
        ("server", {"tls_ca": "other_ca"}, "untrusted_certificate", ("holds the CA that signed", "HALVEX_TLS")),
        ("server", {"tls": True}, "untrusted_certificate", ("give the CA that signed it", "HALVEX_TLS")),  # system CAs
        ("server", {}, "tls_refused", ("probably requires TLS", "HALVEX_TLS")),  # no TLS at all
        ("expired", {"tls_ca": "ca"}, "certificate_expired", ("has expired", "must renew it", "check the clocks")),
        ("not_yet_valid", {"tls_ca": "ca"}, "certificate_not_yet_valid", ("not valid yet", "check the clocks")),
        # a plain server: the first bytes back are no TLS record (WRONG_VERSION_NUMBER)
        (None, {"tls_ca": "ca"}, "server_not_tls", ("does not speak TLS", "TLS port", "turn TLS off")),
        (None, {"tls": True}, "server_not_tls", ("does not speak TLS", "TLS port", "turn TLS off")),
    ],
)
def test_tls_fails_clearly_without_the_right_ca_or_a_current_certificate(fleet, tls_files, cert, client, problem,
                                                                          advice):
    settings = {k: getattr(tls_files, v) if k == "tls_ca" else v for k, v in client.items()}
    with serve(fleet, tls_files, cert=cert, tls=cert is not None) as sim:
        err = refusal(sim.address, **settings)
    assert err.problem == problem and err.code() == grpc.StatusCode.UNAVAILABLE
    assert all(words in err.message for words in advice), err.message
    assert isinstance(err, grpc.RpcError) and err.details() == err.error.details()  # gRPC's words kept
    assert err.message.endswith(f"({err.details()})")


def test_server_name_override_checks_the_certificate_for_that_name(fleet, tls_files):
    with serve(fleet, tls_files, cert="named") as sim:
        err = refusal(sim.address, tls_ca=tls_files.ca)
        assert err.problem == "hostname_mismatch" and "--tls-server-name" in err.message
        assert "not issued for 127.0.0.1" in err.message
        assert read_serial(sim.address, tls_ca=tls_files.ca, tls_server_name="mediator.example") == SERIAL
        err = refusal(sim.address, tls_ca=tls_files.ca, tls_server_name="other.example")
    # the name asked for was checked, not the address: the message names it
    assert err.problem == "hostname_mismatch" and "not issued for other.example, the server name asked for" in err.message
    assert "not issued for 127.0.0.1" not in err.message


@pytest.mark.parametrize(
    ("client_cert", "advice"),
    [
        (None, "if the mediator requires client certificates"),
        ("stranger", "check that the mediator trusts the CA"),
    ],
)
def test_mutual_tls_refuses_clients_without_a_trusted_certificate(fleet, tls_files, client_cert, advice):
    settings = {"tls_ca": tls_files.ca}
    if client_cert:
        settings.update(tls_cert=getattr(tls_files, f"{client_cert}_cert"), tls_key=getattr(tls_files, f"{client_cert}_key"))
    with serve(fleet, tls_files, client_ca=True) as sim:
        err = refusal(sim.address, **settings)
        assert err.problem == "tls_refused" and advice in err.message
        assert read_serial(sim.address, tls_ca=tls_files.ca, tls_cert=tls_files.client_cert,
                           tls_key=tls_files.client_key) == SERIAL


@pytest.mark.parametrize("tls", [True, False], ids=["tls", "loopback-plain"])
def test_token_missing_or_wrong_is_unauthenticated(fleet, tls_files, token_file, tmp_path, tls):
    wrong = tmp_path / "wrong"
    wrong.write_text("not-the-token\n")
    wrong.chmod(0o600)
    base = {"tls_ca": tls_files.ca} if tls else {}
    with serve(fleet, tls_files, tls=tls, token=token_file) as sim:
        assert read_serial(sim.address, token_file=str(token_file), **base) == SERIAL
        missing = refusal(sim.address, **base)
        refused = refusal(sim.address, token_file=str(wrong), **base)
    assert missing.code() == refused.code() == grpc.StatusCode.UNAUTHENTICATED
    assert "give the bearer token" in missing.message
    assert f"refused the bearer token from {wrong}" in refused.message
    assert missing.details() == refused.details() == "missing or wrong bearer token"  # the mediator's words


# The client adds the token to each call itself, or (when interceptors wrap the channel)
# leaves it to gRPC's call credentials beneath them; both routes must behave alike.
TOKEN_ROUTES = pytest.mark.parametrize("intercepted", [False, True], ids=["per-call", "under-interceptors"])


def token_client(sim, tls_files, token, intercepted):
    """A TLS client sending the token in `token`, and the interceptor it has (or None)."""
    interceptor = RecordingInterceptor() if intercepted else None
    settings = ConnectionSettings(tls_ca=tls_files.ca, token_file=token, timeout=5,
                                  interceptors=[interceptor] if interceptor else ())
    return HalvexMediatorGrpcClient(sim.address, settings=settings), interceptor


@TOKEN_ROUTES
def test_rotated_token_file_is_picked_up_on_both_sides(fleet, tls_files, tmp_path, intercepted, token_clock):
    server_token, client_token = tmp_path / "server-token", tmp_path / "client-token"
    server_token.write_text("first-token")
    client_token.write_text("first-token\n")
    server_token.chmod(0o600)
    client_token.chmod(0o600)
    with serve(fleet, tls_files, token=server_token) as sim:
        client, interceptor = token_client(sim, tls_files, client_token, intercepted)
        with client:
            assert client.read_element(SERIAL, O.serial).serial == SERIAL
            server_token.write_text("second-token-longer")  # the mediator rotates
            assert client.read_element(SERIAL, O.serial).serial == SERIAL  # neither side looked yet
            token_clock.advance()
            with pytest.raises(HalvexSecurityError) as info:
                client.read_element(SERIAL, O.serial)
            assert info.value.problem == "unauthenticated"
            client_token.write_text("second-token-longer\n")  # so does the operator, same client
            token_clock.advance()
            assert client.read_element(SERIAL, O.serial).serial == SERIAL
    if interceptor is not None:
        assert len(interceptor.seen) == 4 and not any("authorization" in keys for *_, keys in interceptor.seen)


# (seconds since the step before, what happens to the file, what token() gives, looks so far);
# each token is longer than the one before, so a change shows even within one mtime tick.
TOKEN_FILE_STEPS = [
    (0.0, None, "one", 1),  # the construction looked
    (0.5, "two-2", "one", 1),  # rotated, but not looked at again within the interval
    (0.5, None, "two-2", 2),  # the interval is over: looked, changed, read
    (0.99, None, "two-2", 2),
    (0.01, None, "two-2", 3),  # looked: unchanged
    (1.0, "gone", TokenFileError, 4),
    (0.0, "three-33", "three-33", 5),  # a failed look is no look: the next call looks again
]


def test_token_file_is_looked_at_once_per_interval(tmp_path, monkeypatch):
    from norvo_halvex.mediator.grpc import token as token_module

    looks = []
    path = tmp_path / "token"
    stat = token_module.os.stat

    def counting_stat(target, *args, **kwargs):
        looks.extend([target] if target == str(path) else [])
        return stat(target, *args, **kwargs)

    monkeypatch.setattr(token_module.os, "stat", counting_stat)
    now = [50.0]
    path.write_text("one")
    path.chmod(0o600)
    tokens = TokenFile(path, recheck=1.0, clock=lambda: now[0])
    for seconds, change, expected, count in TOKEN_FILE_STEPS:
        now[0] += seconds
        if change == "gone":
            path.unlink()
        elif change is not None:
            path.write_text(change)
            path.chmod(0o600)
        if expected is TokenFileError:
            with pytest.raises(TokenFileError, match="cannot be read"):
                tokens.token()
        else:
            assert tokens.token() == expected
        assert len(looks) == count


@TOKEN_ROUTES
def test_token_file_gone_after_start_is_explained_without_the_token(token_clock, secure_simulator, tls_files,
                                                                    token_file, intercepted):
    secret = token_file.read_text().strip()
    client_token = token_file.with_name("client-token")
    client_token.write_text(secret)
    client_token.chmod(0o600)
    client, _ = token_client(secure_simulator, tls_files, client_token, intercepted)
    with client:
        client_token.unlink()
        token_clock.advance()
        with pytest.raises(HalvexSecurityError) as info:
            client.read_element(SERIAL, O.serial)
    assert info.value.problem == "token_unreadable"
    assert info.value.code() == grpc.StatusCode.UNAVAILABLE
    assert str(client_token) in info.value.message and secret not in str(info.value)


@pytest.mark.parametrize(
    ("setting", "content", "fragment"),
    [
        ("token_file", "", "is empty"),
        ("token_file", "two words", "one token on one line"),
        ("token_file", "caf\u00e9", "non-ASCII"),
        ("token_file", None, "token file .* cannot be read"),
        ("tls_ca", None, "tls_ca file .* cannot be read"),
        ("tls_ca", "not a certificate", "tls_ca file .* holds no PEM certificate"),
        ("tls_cert", "-----BEGIN PRIVATE KEY-----", "tls_cert file .* holds no PEM certificate"),
        ("token_file", "<readable>", r"can be read by its group and other users \(mode 0644\); make it private: "
                                     "chmod 600 "),
        ("token_file", "<fifo>", r"is not a regular file \(a pipe\)"),
        ("tls_key", "<another key>", "tls_key file .* is not the private key of the certificate in tls_cert file"),
    ],
)
def test_unusable_files_fail_the_construction_without_quoting_them(tls_files, tmp_path, setting, content, fragment):
    path = tmp_path / "file"
    if content == "<fifo>":  # would block a plain open until someone writes to it
        os.mkfifo(path, 0o600)
    elif content == "<another key>":
        path = tls_files.stranger_key
    elif content is not None:
        path.write_text("a-token" if content == "<readable>" else content, encoding="utf-8")
        path.chmod(0o644 if content == "<readable>" else 0o600)
    settings = {"tls_cert": tls_files.client_cert, "tls_key": tls_files.client_key, setting: path}
    with pytest.raises(ValueError, match=fragment) as info:
        HalvexMediatorGrpcClient("127.0.0.1:1", settings=ConnectionSettings(**settings))
    assert not content or content not in str(info.value)


@pytest.mark.parametrize("address", ["10.9.8.7:50051", "mediator.example:50051", "dns:///mediator.example:1"])
def test_token_is_never_sent_in_clear_text_off_this_machine(token_file, address):
    with pytest.raises(ValueError, match="only sent over TLS or to this machine"):
        HalvexMediatorGrpcClient(address, settings=ConnectionSettings(token_file=token_file))


@pytest.mark.parametrize("route", ["environment", "handed-client"])
def test_api_object_on_a_mutual_tls_mediator_with_a_token(fleet, tls_files, token_file, monkeypatch, route):
    settings = {"tls_ca": tls_files.ca, "tls_cert": tls_files.client_cert, "tls_key": tls_files.client_key,
                "token_file": str(token_file)}
    if route == "environment":
        for name, value in settings.items():
            monkeypatch.setenv(ENVIRONMENT_VARIABLES[name], value)
    with serve(fleet, tls_files, client_ca=True, token=token_file) as sim, closing_clients() as make:
        api = make(f"localhost:{sim.port}")
        if route == "handed-client":  # the documented route for settings the environment does not give
            api.grpc_client = HalvexMediatorGrpcClient(sim.address, settings=ConnectionSettings(timeout=5, **settings))
        assert api.grpc_client.settings.mutual_tls and api.grpc_client.settings.token_file == str(token_file)
        assert api.read(SERIAL)[1] is not None  # twin element: both elements read
        api.backlight_write(SERIAL, QuarnMessage.BacklightSettingType(0))
    assert fleet.meters[SERIAL].backlight == 0


def test_api_reports_security_failures_with_the_status_name(secure_simulator, tls_files):
    address = secure_simulator.address
    with closing_clients() as make:
        api = make(address)
        for status, ca in [("UNAVAILABLE", tls_files.other_ca), ("UNAUTHENTICATED", tls_files.ca)]:
            api.grpc_client.close()
            api.grpc_client = HalvexMediatorGrpcClient(address, settings=ConnectionSettings(tls_ca=ca, timeout=5))
            with pytest.raises(MediatorClientException) as info:
                api.serial_read(SERIAL)
            cause = info.value.__context__
            assert info.value.code == status and isinstance(cause, HalvexSecurityError)
            assert info.value.message == cause.details()  # the mapping is unchanged
            assert "HALVEX_T" in cause.message  # the advice rides along


def test_permission_denied_is_explained_only_for_a_credential(fleet, tls_files, token_file):
    # The simulator answers PERMISSION_DENIED for a write to a read-only object.
    with serve(fleet, tls_files, tls=False, token=token_file) as sim:
        with HalvexMediatorGrpcClient(sim.address, settings=ConnectionSettings(token_file=token_file)) as client:
            with pytest.raises(HalvexSecurityError) as info:
                client.write_element(SERIAL, O.serial, b"X")
    assert info.value.problem == "permission_denied" and "read-only" in info.value.details()
    assert "ask the mediator's operator" in info.value.message
    with start_simulator(fleet) as sim, HalvexMediatorGrpcClient(sim.address, settings=ConnectionSettings()) as client:
        with pytest.raises(grpc.RpcError) as plain:
            client.write_element(SERIAL, O.serial, b"X")
    assert not isinstance(plain.value, HalvexSecurityError)
    assert plain.value.code() == grpc.StatusCode.PERMISSION_DENIED


def test_token_appears_in_no_log_line_or_output(secure_simulator, tls_files, token_file, tmp_path, caplog, capfd):
    secret = token_file.read_text().strip()
    wrong = tmp_path / "wrong-token"
    wrong.write_text("W" + secret[1:])
    wrong.chmod(0o600)
    caplog.set_level(logging.DEBUG)
    texts = []
    with closing_clients() as make:
        api = make(secure_simulator.address, "DEBUG")
        for token in (token_file, wrong):
            settings = ConnectionSettings(tls_ca=tls_files.ca, token_file=token, timeout=5)
            api.grpc_client.close()
            api.grpc_client = HalvexMediatorGrpcClient(secure_simulator.address, settings=settings)
            texts += [repr(api.grpc_client), repr(settings), settings.describe()]
            try:
                api.read(SERIAL)
                api.event_log(SERIAL, 1)
            except MediatorClientException as e:
                texts += [str(e), repr(e), str(e.__context__)]
            assert api._safe_read_element(SERIAL, O.serial) is None or token is token_file
    out, err = capfd.readouterr()
    texts += [r.getMessage() for r in caplog.records] + [out, err]
    assert any("bearer token from" in t for t in texts)  # the file is named...
    assert len(caplog.records) > 5
    for text in texts:
        assert secret[1:] not in text  # ...its content never shown
