"""Writes the rows of a console workbook again with openpyxl in write-only
mode (same sheet name, header fill and font, column widths) and prints the
seconds the write took. The rows are read before the clock starts.

    /usr/bin/python3 openpyxl_write.py <console.xlsx> <out.xlsx>
"""
import json
import re
import sys
import time
import zipfile

import openpyxl
from openpyxl.cell import WriteOnlyCell
from openpyxl.styles import Font, PatternFill
from openpyxl.utils import get_column_letter

src, out = sys.argv[1], sys.argv[2]
rd = openpyxl.load_workbook(src, read_only=True)
ws_in = rd.active
rows = [[("" if v is None else str(v)) for v in r] for r in ws_in.iter_rows(values_only=True)]
rd.close()
# Widths as the console's workbook stores them (the <cols> element at the
# head of its sheet part).
widths = {}
with zipfile.ZipFile(src) as z, z.open("xl/worksheets/sheet1.xml") as f:
    head = f.read(8192).decode("utf-8", "replace")
for m in re.finditer(r'<col min="(\d+)" max="(\d+)" width="([0-9.]+)"', head):
    for i in range(int(m.group(1)), int(m.group(2)) + 1):
        widths[i] = float(m.group(3))

start = time.perf_counter()
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Sheet1")
fill = PatternFill(fill_type="solid", fgColor="FF000000")
font = Font(color="FFFFFFFF")
for i, w in widths.items():
    ws.column_dimensions[get_column_letter(i)].width = w
header = []
for text in rows[0]:
    c = WriteOnlyCell(ws, value=text)
    c.fill = fill
    c.font = font
    header.append(c)
ws.append(header)
for r in rows[1:]:
    ws.append([v if v != "" else None for v in r])
wb.save(out)
secs = time.perf_counter() - start
print(json.dumps({"rows": len(rows) - 1, "columns": len(rows[0]), "seconds": secs}))
