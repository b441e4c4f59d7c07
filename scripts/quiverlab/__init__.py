"""The lab of scripts/lab: routers booted from the build, joined by links, with hosts.

    topology    the topology file read and checked as data before anything runs
    links       what a link is: the interfaces of a node, the veth pairs, loss on a link
    nodes       what every node is: entered with nsenter, an exec's pipes, its listing
    router      what every router is: its console, its own files, the steps of its boot
    engines/    how a router of each kind boots: namespace (rootboot), board (qemu)
    hosts       network, mount and PID namespaces running Debian's peer tools
    supervisor  the lab's own process: boots the lab, then serves it in one event loop
    control     the protocol between the commands and that process
    state       the lab's state directory and what `up' copies into it
    cli         the commands
    util        the lab's error, its processes, a network namespace entered for a call
"""
