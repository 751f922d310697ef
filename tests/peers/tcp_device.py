#!/usr/bin/python3
"""A simulated Modbus TCP device for tervane's system tests and demo.

Serves holding registers (function 0x03, also 0x04 from the same table) on
one TCP port with pymodbus. Register addresses are wire addresses: a request
with start address 100 reads the value given for 100. Registers not given
with --values read as 0, unless --strict makes them answer exception 0x02.
With --generations every read instead answers its own number, counted from
1 (mod 65536), in each register it asks for: the values of one answer always
belong together, and every answer differs from the one before.

stdout protocol (one line each, flushed at once):
  READY <port>                   once, when the device listens
  ok                             answer to "set ADDR VALUE" (--control)
  value <N>                      answer to "get ADDR" (--control)
  error <text>                   answer to a malformed command (--control)
  CONNECT / DISCONNECT           a client connection opened / closed (--trace)
  REQUEST <fc> <address> <count> a register request checked against the
                                 table, before it is answered (--trace)

Runs until SIGTERM or SIGINT, or until stdin closes in --control mode;
exit status 0 then. Bad options exit with status 2.
"""

import argparse
import asyncio
import logging
import signal
import sys
import threading

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusConnectedRequestHandler, ModbusTcpServer


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def parse_values(text):
    """Parses "100=17,101=18" into {100: 17, 101: 18}."""
    values = {}
    if not text.strip():
        return values
    for item in text.split(","):
        addr_text, sep, value_text = item.partition("=")
        if not sep:
            raise argparse.ArgumentTypeError(f"expected ADDR=VALUE, got '{item.strip()}'")
        try:
            addr, value = int(addr_text, 0), int(value_text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected ADDR=VALUE, got '{item.strip()}'") from None
        if not 0 <= addr <= 0xFFFF or not 0 <= value <= 0xFFFF:
            raise argparse.ArgumentTypeError(f"address and value must lie in 0..65535: '{item.strip()}'")
        values[addr] = value
    return values


class Registers:
    """The register table, addressed by wire address (0..65535).

    Implements the data-block calls that pymodbus's slave context makes.
    Only the event loop's thread touches it.
    """

    def __init__(self, values, strict, generations=False):
        self.values = dict(values)
        self.strict = strict
        self.generations = generations
        self.generation = 0

    def validate(self, address, count=1):
        if address < 0 or count < 1 or address + count > 0x10000:
            return False
        if self.strict:
            return all(a in self.values for a in range(address, address + count))
        return True

    def getValues(self, address, count=1):  # pylint: disable=invalid-name
        if self.generations:
            self.generation = (self.generation + 1) & 0xFFFF
            return [self.generation] * count
        return [self.values.get(a, 0) for a in range(address, address + count)]

    def setValues(self, address, values):  # pylint: disable=invalid-name
        if isinstance(values, int):
            values = [values]
        for offset, value in enumerate(values):
            self.values[address + offset] = value & 0xFFFF

    def reset(self):
        pass


class DeviceContext(ModbusSlaveContext):
    """Slave context in zero mode (wire address = table address) that can
    trace each request."""

    def __init__(self, registers, trace):
        super().__init__(hr=registers, ir=registers, zero_mode=True)
        self.trace = trace

    def validate(self, fc_as_hex, address, count=1):
        if self.trace:
            say(f"REQUEST {fc_as_hex} {address} {count}")
        return super().validate(fc_as_hex, address, count)


class TracingHandler(ModbusConnectedRequestHandler):
    def connection_made(self, transport):
        say("CONNECT")
        super().connection_made(transport)

    def connection_lost(self, call_exc):
        say("DISCONNECT")
        super().connection_lost(call_exc)


def read_commands(loop, registers, done):
    """Reads control commands from stdin on its own thread and runs each on
    the event loop, so the table is only touched there."""

    def apply(line):
        parts = line.split()
        try:
            if len(parts) == 3 and parts[0] == "set":
                addr, value = int(parts[1], 0), int(parts[2], 0)
                if not 0 <= addr <= 0xFFFF or not 0 <= value <= 0xFFFF:
                    raise ValueError
                registers.setValues(addr, [value])
                say("ok")
                return
            if len(parts) == 2 and parts[0] == "get":
                addr = int(parts[1], 0)
                if not 0 <= addr <= 0xFFFF:
                    raise ValueError
                say(f"value {registers.values.get(addr, 0)}")
                return
        except ValueError:
            pass
        say(f"error bad command: {line}")

    for raw in sys.stdin:
        line = raw.strip()
        if line:
            loop.call_soon_threadsafe(apply, line)
    loop.call_soon_threadsafe(done.set)


async def change_values(registers, addresses, period):
    while True:
        await asyncio.sleep(period)
        for addr in addresses:
            registers.values[addr] = (registers.values.get(addr, 0) + 1) & 0xFFFF


async def serve(args):
    loop = asyncio.get_running_loop()
    registers = Registers(args.values, args.strict, args.generations)
    device = DeviceContext(registers, args.trace)
    if args.unit == 0:
        context = ModbusServerContext(slaves=device, single=True)
    else:
        context = ModbusServerContext(slaves={args.unit: device}, single=False)

    server = ModbusTcpServer(
        context,
        address=(args.host, args.port),
        handler=TracingHandler if args.trace else ModbusConnectedRequestHandler,
        allow_reuse_address=True,
    )
    server_task = asyncio.create_task(server.serve_forever())
    serving = asyncio.ensure_future(server.serving)
    await asyncio.wait({server_task, serving}, return_when=asyncio.FIRST_COMPLETED)
    if not serving.done():
        server_task.result()  # raises the bind error
        raise RuntimeError("server ended before listening")

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    port = server.server.sockets[0].getsockname()[1]
    say(f"READY {port}")

    tasks = [server_task]
    if args.change_every:
        tasks.append(asyncio.create_task(
            change_values(registers, sorted(args.values), args.change_every)))
    if args.control:
        threading.Thread(target=read_commands, args=(loop, registers, stop), daemon=True).start()

    await stop.wait()
    for task in tasks:
        task.cancel()
    await server.server_close()


def main():
    parser = argparse.ArgumentParser(description="Simulated Modbus TCP device (holding registers).")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="TCP port, 0 picks a free one (default 0)")
    parser.add_argument("--unit", type=int, default=1,
                        help="unit identifier answered; others get no reply; 0 answers every unit (default 1)")
    parser.add_argument("--values", type=parse_values, default={},
                        help="initial registers as ADDR=VALUE,... (wire addresses)")
    parser.add_argument("--change-every", type=float, metavar="SECONDS",
                        help="add 1 (mod 65536) to every register of --values this often")
    parser.add_argument("--control", action="store_true",
                        help="read 'set ADDR VALUE' / 'get ADDR' commands from stdin; exit when it closes")
    parser.add_argument("--generations", action="store_true",
                        help="answer each read with its own number, from 1, in every register it reads")
    parser.add_argument("--strict", action="store_true",
                        help="answer exception 0x02 for registers not given in --values")
    parser.add_argument("--trace", action="store_true",
                        help="print CONNECT, DISCONNECT and REQUEST lines on stdout")
    args = parser.parse_args()
    if not 0 <= args.unit <= 255:
        parser.error("--unit must lie in 0..255")
    if args.change_every is not None and args.change_every <= 0:
        parser.error("--change-every must be greater than 0")

    # pymodbus logs every closed connection at error level; the bridge
    # closes one per poll, so keep its log quiet.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    try:
        asyncio.run(serve(args))
    except OSError as exc:
        sys.stderr.write(f"tcp_device: {exc}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
