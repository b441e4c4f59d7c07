"""A pseudo-terminal that a test gives a system as its console, and a thread that collects
everything the system writes to it.

The reader must be gone before the master's descriptor number is free again: a later
test's terminal can get the same number, and a reader still looping would take its output.
close() therefore closes the slave side first (with no slave left open the master reads as
an error, which ends the reader), joins the reader, and only then closes the master.
"""
import os
import threading


class PtyConsole:
    def __init__(self):
        # The test keeps its own slave open: a system may close every descriptor of its
        # terminal at times, and a master with no slave open reads as an error.
        self.master, self.slave = os.openpty()
        self._output = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)

    def start(self):
        """Starts collecting, once the system has the slave side."""
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._output += data

    def output(self):
        """Everything written so far, as text (one character per byte)."""
        with self._lock:
            return self._output.decode("latin-1")

    def type(self, data):
        os.write(self.master, data)

    def close(self):
        """After the system has ended."""
        os.close(self.slave)
        self._reader.join(timeout=10)
        if not self._reader.is_alive():
            os.close(self.master)
