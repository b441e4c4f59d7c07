"""The kinds of router a lab boots, each an engine of its own behind the one interface of
router.Router (boot, go, pid, exec, console, shut_down, stop, and the steps of `up'). A
new kind is one more module here and one more entry in KINDS."""
from .board import BoardRouter
from .namespace import NamespaceRouter

KINDS = {engine.KIND: engine for engine in (NamespaceRouter, BoardRouter)}
