// What a Node.js program on the i2c-bus package sees of /dev/i2c-1 (the
// virtual chip at 0x7f, at power-on): node kernel_calls.js DIR. One
// "name value" line a call.
'use strict';
const i2c = require('i2c-bus');
const fs = require('fs');
const bus = i2c.openSync(1);
console.log('scan', bus.scanSync().map(a => a.toString(16)).join(' '));
console.log('mode1', bus.readByteSync(0x7f, 0x00).toString(16));
bus.writeByteSync(0x7f, 0x00, 0x21);
bus.writeWordSync(0x7f, 0x06, 0x0155);
console.log('word', bus.readWordSync(0x7f, 0x06).toString(16));
const out = Buffer.from([0x06, 0x00, 0x00, 0x00, 0x08]);
console.log('i2cWrite', bus.i2cWriteSync(0x7f, out.length, out));
bus.i2cWriteSync(0x7f, 1, Buffer.from([0x06]));
const back = Buffer.alloc(4);
console.log('i2cRead', bus.i2cReadSync(0x7f, 4, back), [...back].map(b => b.toString(16)).join(' '));
try { bus.readByteSync(0x41, 0); } catch (e) { console.log('nack', e.message.replace(/^[^A-Z]*/, '')); }
bus.closeSync();
fs.writeFileSync(process.argv[2] + '/after-close', 'hello\n');
console.log('file', fs.statSync(process.argv[2] + '/after-close').size);
console.log('node-stat', fs.statSync('/dev/i2c-1').isCharacterDevice());
// A driver that waits with setTimeout before RESTART.
const b2 = i2c.openSync(1);
b2.writeByteSync(0x7f, 0x00, 0x01); b2.writeByteSync(0x7f, 0x09, 0x08);
b2.writeByteSync(0x7f, 0x00, 0x11); b2.writeByteSync(0x7f, 0x00, 0x01);
setTimeout(async () => {
  b2.writeByteSync(0x7f, 0x00, 0x81);
  console.log('restart-mode1', b2.readByteSync(0x7f, 0x00).toString(16));
  const p = b2.promisifiedBus();
  console.log('async-read', (await p.readByte(0x7f, 0x06)).toString(16));
  await p.close();
}, 5);
