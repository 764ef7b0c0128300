"""A plain alert client for comparison: Debian's python3-websockets, one printed line per alert.

    /usr/bin/python3 bench/py_client.py ws://127.0.0.1:PORT/api/ws/alerts COUNT

Exits 0 as soon as COUNT alerts are printed.
"""
import asyncio
import json
import os
import sys

import websockets


async def main(url: str, count: int) -> int:
    got = 0
    async with websockets.connect(url, max_size=None) as ws:
        async for text in ws:
            message = json.loads(text)
            if message.get("type") != "Alert":
                continue
            d = message["data"]
            print(f'({d["timestamp"][11:19]}) {d["alert_type_code"]} {d["symbol"]:<6} '
                  f'${d["price"]:>7.2f} {d["move_percent"]:+7.2f}% {d["volume_display"]:>6} '
                  f'{d["tier"]} {d.get("company_name") or "--"}')
            got += 1
            if got == count:
                # Done: leave at once rather than wait for the closing handshake.
                sys.stdout.flush()
                os._exit(0)
    return 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]))))
