// The npm registry's ndef package as an outside oracle for ulc's NDEF code.
//   node ndef_oracle.js MODULE_DIR parse HEX     -> the records, one JSON line
//   node ndef_oracle.js MODULE_DIR build JSON    -> the message's hex; JSON is a list of
//        {"uri": U} | {"text": T, "lang": L} | {"mime": TYPE, "payload": HEX}
'use strict';
const ndef = require(process.argv[2]);

function hex(bytes) {
  return Buffer.from(bytes).toString('hex').toUpperCase();
}

const op = process.argv[3];
const arg = process.argv[4];
if (op === 'parse') {
  const records = ndef.decodeMessage(Buffer.from(arg, 'hex')).map((r) => {
    const out = { tnf: r.tnf, type: r.type, id: hex(r.id), payload: hex(r.payload) };
    if (r.value !== undefined) out.value = r.value;
    return out;
  });
  process.stdout.write(JSON.stringify(records) + '\n');
} else if (op === 'build') {
  const records = JSON.parse(arg).map((r) => {
    if (r.uri !== undefined) return ndef.uriRecord(r.uri);
    if (r.text !== undefined) return ndef.textRecord(r.text, r.lang);
    if (r.mime !== undefined) return ndef.mimeMediaRecord(r.mime, Array.from(Buffer.from(r.payload, 'hex')));
    throw new Error('unknown record ' + JSON.stringify(r));
  });
  process.stdout.write(hex(ndef.encodeMessage(records)) + '\n');
} else {
  process.stderr.write('usage: ndef_oracle.js MODULE_DIR parse HEX | build JSON\n');
  process.exit(2);
}
