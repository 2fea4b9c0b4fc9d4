"""Actor types and their options, the module's surface, refs as values."""

import collections.abc
import inspect
import pydoc
from datetime import timedelta

import pytest

from tavox import (
    SQL,
    Actor,
    ActorSystem,
    Backoff,
    Client,
    Context,
    DefaultedActor,
    Ref,
    Runtime,
    Schedule,
    SchemaError,
    State,
    _tavox,
    actor,
    nobody,
    replicas,
)
from actors_fixture import Get, counter


async def body(ctx: Context[int, Get]) -> None:
    pass


@pytest.mark.parametrize(
    ("options", "error", "text"),
    [
        ({"replicas": 0}, ValueError, "{}: replicas is 0, so the state would live nowhere"),
        ({"pinned": True, "replicas": 3}, ValueError,
         "{}: replicas is 3, and a pinned type keeps its one copy on the node its key names"),
        ({"mailbox": 0}, ValueError, "{}: mailbox is 0, so every message would be refused"),
        ({"on_full": "wait"}, ValueError,
         "{}: on_full is 'wait', and a mailbox without a bound is never full; set mailbox"),
        ({"write": "most"}, ValueError, "write is \"most\", not one of 'one', 'majority', 'all'"),
        ({"write": "x", "on_full": "y"}, ValueError, "write is \"x\", not one of 'one', 'majority', 'all'"),
        ({"on_full": "drop"}, ValueError, "on_full is \"drop\", not one of 'refuse', 'wait'"),
        ({"idle_after": timedelta(seconds=-1)}, ValueError, "idle_after is -1 day, 23:59:59, which is negative"),
        ({"idle_after": 5}, TypeError, None),
        ({"durable": "read"}, ValueError, "durable is \"read\", not 'write', a timedelta or None"),
        ({"durable": 5}, TypeError, "durable is 5, not 'write', a timedelta or None"),
        ({"durable": timedelta(seconds=-1)}, ValueError, "durable is -1 day, 23:59:59, which is negative"),
    ],
)
def test_options_are_checked(options, error, text):
    with pytest.raises(error) as raised:
        actor(body, **options)
    if text:
        assert str(raised.value) == text.format(f"{__name__}:body")


def test_a_decorated_body_is_a_type_with_the_defaults():
    t = actor(body)
    assert isinstance(t, Actor) and repr(t) == f"Actor({__name__}:body)"
    assert (t.replicas, t.write, t.mailbox, t.on_full, t.pinned) == (3, "majority", None, "refuse", False)
    assert (t.idle_after, t.ask_timeout, t.write_timeout, t.backoff, t.durable) == (None,) * 5
    assert actor(pinned=True)(body).replicas == 1
    d = actor(body, initial=None, durable="write", mailbox=8, on_full="wait", idle_after=timedelta(0),
              backoff=Backoff(timedelta(seconds=1), timedelta(seconds=2), 3.0))
    assert isinstance(d, DefaultedActor) and d.initial is None and d.durable == "write" and d.mailbox == 8
    assert d.backoff == Backoff(timedelta(seconds=1), timedelta(seconds=2), 3.0)
    assert actor(body, durable=timedelta(seconds=3)).durable == timedelta(seconds=3)
    assert isinstance(Actor[int, str], type(list[int]))


def test_configured_keeps_the_type_under_a_new_name():
    c = counter.configured("m:counter_5_all", 5, "all")
    assert (c.name, c.replicas, c.write, type(c)) == ("m:counter_5_all", 5, "all", DefaultedActor)
    # Only the pinned test and the write level are applied: no count of replicas is refused.
    assert counter.configured("m:x", 0, "one").replicas == 0
    with pytest.raises(ValueError, match="a pinned type keeps its one copy"):
        actor(pinned=True)(body).configured("m:p", 2, "one")


MOST = "which is not an unsigned integer of at most 18446744073709551615"


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: replicas("a", "k", [], -1), OverflowError, f"count is -1, {MOST}"),
        (lambda: replicas("a", "k", [], 2**64), OverflowError, f"count is 18446744073709551616, {MOST}"),
        (lambda: replicas("a", "k", [], "1"), TypeError, "count is '1', which is not an int"),
        (lambda: actor(body, replicas=-1), OverflowError, f"replicas is -1, {MOST}"),
        (lambda: actor(body, replicas="3"), TypeError, "replicas is '3', which is not an int"),
        (lambda: actor(body, mailbox=-1), OverflowError, f"mailbox is -1, {MOST}"),
        (lambda: actor(body, mailbox=2**64), OverflowError, f"mailbox is 18446744073709551616, {MOST}"),
        (lambda: counter.configured("m:x", -1, "one"), OverflowError, f"replicas is -1, {MOST}"),
    ],
)
def test_counts_out_of_range_or_of_another_type_name_the_argument(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


@pytest.mark.parametrize(
    ("target", "text"),
    [
        (ActorSystem, "(*_extra, cluster=None, idle_after=None, backoff=None, ask_timeout=None, write_timeout=None, "
                      "leave_timeout=None, observer=None, store=None, runtime=None)"),
        (Client, "(*_extra, seeds, name='tavox', tls=None, compression=None, address_map=None, limits=None, "
                 "ask_timeout=None, sync_every=None, observer=None, runtime=None)"),
        (Runtime, "(*, threads)"),
        (SQL, "(url, /)"),
        (actor, "(body=None, /, *, initial=Ellipsis, pinned=False, replicas=None, write='majority', mailbox=None, "
                "on_full='refuse', idle_after=None, ask_timeout=None, write_timeout=None, backoff=None, "
                "durable=None)"),
        (replicas, "(actor, key, nodes, count)"),
        (nobody, "()"),
        (ActorSystem.ref, "(self, actor, key, /, *, initial=None, at=None)"),
        (ActorSystem.placement, "(self, actor, key, /, *, at=None)"),
        (ActorSystem.release, "(self, actor, key, /)"),
        (ActorSystem.stats, "(self, /)"),
        (ActorSystem.__aexit__, "(self, /, *exc)"),
        (ActorSystem._cancel, "(self, /, actor, key, reply_to)"),
        (Client.ref, "(self, actor, key, /, *, initial=None, at=None)"),
        (Client.__aexit__, "(self, /, *_exc)"),
        (Context.become, "(self, behavior, state=None, /)"),
        (Context.schedule, "(self, name, delay, interval, message, /)"),
        (Context.to_self, "(self, work, mapper=None, /, *, failed=None)"),
        (Context.ask, "(self, target, msg, /, mapper, *, failed=None)"),
        (Context.merge, "(self, /, source)"),
        (State.set, "(self, /, state)"),
        (State.update, "(self, /, change)"),
        (Ref.tell, "(self, /, msg)"),
        (Ref.ask, "(self, /, msg)"),
        (Schedule.cancel, "(self, /)"),
        (Actor.configured, "(self, /, name, replicas, write)"),
        (Actor.__class_getitem__, "(item)"),
        (SQL.save, "(self, actor, key, version, state, /)"),
        (_tavox.Awaited.send, "(self, /, value=None)"),
    ],
)
def test_the_api_has_the_text_signatures_help_shows(target, text):
    assert str(inspect.signature(target)) == text


def test_help_shows_a_class_with_its_signature_and_its_documentation():
    shown = " ".join(pydoc.render_doc(ActorSystem, renderer=pydoc.plaintext).replace("|", " ").split())
    assert "ActorSystem( *_extra, cluster=None, idle_after=None," in shown or "ActorSystem(*_extra, cluster=None" in shown
    assert "store=None, runtime=None )" in shown or "store=None, runtime=None)" in shown
    assert "ref(self, actor, key, /, *, initial=None, at=None)" in shown
    assert "Reference to the entity `(actor, key)`" in shown


async def test_positional_only_parameters_refuse_keywords():
    passed = "got some positional-only arguments passed as keyword arguments"
    with pytest.raises(TypeError, match=f"^actor\\(\\) {passed}: 'body'$"):
        actor(body=body)
    with pytest.raises(TypeError, match=f"^SQL\\(\\) {passed}: 'url'$"):
        SQL(url="sqlite://x")
    async with ActorSystem() as system:
        for call, names in (
            (lambda: system.ref(actor=counter, key="k"), "actor, key"),
            (lambda: system.placement(counter, key="k"), "key"),
            (lambda: system.release(actor=counter, key="k"), "actor, key"),
        ):
            with pytest.raises(TypeError, match=f"{passed}: '{names}'$"):
                call()


def test_a_body_must_take_one_context():
    async def two(a: Context[int, int], b: int) -> None: ...

    async def plain(a: int) -> None: ...

    async def undefined(a: "Context[Nope, int]") -> None: ...  # noqa: F821

    for bad in (two, plain):
        with pytest.raises(TypeError, match=r"the parameter of .* must be annotated as Context\[S, M\]"):
            actor(bad)
    with pytest.raises(SchemaError, match=rf"^{__name__}:test_a_body_must_take_one_context.<locals>.undefined: "):
        actor(undefined)
    with pytest.raises(TypeError, match="function is not an actor type; decorate its body with @actor"):
        ActorSystem()._learn(body)
    assert Context[int] == Context[int, "Never"] or Context[int].__args__[1].__name__ == "Never"


def test_the_module_exposes_its_api_and_hides_fencing():
    names = {"SchemaError", "NotStarted", "UnknownActor", "MailboxFull", "Unavailable", "Refused", "MessageTooLarge",
             "ReentrancyError", "ActorFailed", "Awaited", "Actor", "DefaultedActor", "ActorSystem", "Context",
             "State", "Ref", "Runtime", "Schema", "actor", "replicas", "nobody"}
    assert names <= set(dir(_tavox))
    assert not hasattr(_tavox, "Fencing")
    assert issubclass(_tavox.SchemaError, TypeError) and issubclass(_tavox.MessageTooLarge, ValueError)
    assert (_tavox.SchemaError.__name__, _tavox.SchemaError.__module__) == ("SchemaError", "_tavox")
    assert ActorSystem.__module__ == "tavox._tavox"
    assert issubclass(_tavox.Awaited, collections.abc.Coroutine)
    assert ActorSystem[int, str] == ActorSystem[(int, str)]


async def test_refs_compare_and_hash_by_target_only():
    async with ActorSystem() as system:
        a = system.ref(counter, "a")
        assert a == system.ref(counter, "a") and hash(a) == hash(system.ref(counter, "a"))
        assert a != system.ref(counter, "b")
        assert repr(a) == f"Ref({counter.name}/a)" and repr(nobody()) == "Ref(nobody)"
        assert nobody() == nobody() and {a: 1}[system.ref(counter, "a")] == 1
        with pytest.raises(RuntimeError, match="nobody is asked: this ref reaches nothing"):
            nobody().ask(Get())
        assert nobody().tell(Get()) is None
        with pytest.raises(TypeError, match="1 has no reply_to to answer to; a message sent by ask is an Askable"):
            system.ref(plain_messages, "p").ask(1)


@actor(initial=0)
async def plain_messages(ctx: Context[int, int]) -> None:
    async for _ in ctx.inbox:
        pass


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({"idle_after": timedelta(seconds=-1)}, ValueError, "idle_after is -1 day, 23:59:59, which is negative"),
        ({"observer": 3}, TypeError, "observer is 3, which cannot be called with an event"),
        ({"store": object()}, TypeError, "which has no load method to call"),
        ({"backoff": Backoff(timedelta(seconds=1))}, None, None),
    ],
)
def test_system_keywords_are_checked(kwargs, error, text):
    if error is None:
        ActorSystem(**kwargs)
        return
    with pytest.raises(error, match=text):
        ActorSystem(**kwargs)


def test_a_subclass_takes_its_own_arguments():
    class Mine(ActorSystem):
        def __init__(self, name, **kw):
            self.name = name

    assert Mine("x").name == "x"
    with pytest.raises(TypeError):
        Mine("x", unknown=1)
