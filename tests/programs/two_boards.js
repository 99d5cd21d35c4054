// Two boards on one bus with the npm pca9685 driver (on i2c-bus), each at
// its address: 50 Hz, then a servo's 1 ms on the first board's channel 0
// and 2 ms on the second's.
const i2cBus = require("i2c-bus");
const { Pca9685Driver } = require("pca9685");
const bus = i2cBus.openSync(1);
const make = (address) => new Promise((resolve, reject) => {
  const pwm = new Pca9685Driver({ i2c: bus, address, frequency: 50, debug: false }, (err) => err ? reject(err) : resolve(pwm));
});
(async () => {
  const a = await make(0x40), b = await make(0x41);
  await new Promise((r) => a.setPulseLength(0, 1000, 0, r));
  await new Promise((r) => b.setPulseLength(0, 2000, 0, r));
  await new Promise((r) => setTimeout(r, 100));
  console.log("ok");
  bus.closeSync();
})().catch((e) => { console.log("error", e.message); process.exit(1); });
