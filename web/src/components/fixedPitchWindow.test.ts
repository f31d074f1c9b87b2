import { describe, expect, it } from "vitest";
import { inViewFirst, itemsInReach } from "./fixedPitchWindow";

describe("a column of items of one height", () => {
  it.each([
    ["at the top of the view", 1000, 0, { first: 0, last: 5, inViewFirst: 0, inViewLast: 4 }],
    ["scrolled far down", 1000, -50_000, { first: 249, last: 255, inViewFirst: 250, inViewLast: 254 }],
    ["near its end", 10, -1_000, { first: 4, last: 9, inViewFirst: 5, inViewLast: 9 }],
    ["below the view", 1000, 2_000, { first: 0, last: -1, inViewFirst: 0, inViewLast: -1 }],
    ["empty", 0, 0, { first: 0, last: -1, inViewFirst: 0, inViewLast: -1 }],
  ])("%s draws those in view and a quarter view around them", (_name, count, top, reach) => {
    expect(itemsInReach(count, 200, top, 0, 800)).toEqual(reach);
  });

  it.each([
    ["the margins after the view", { first: 2, last: 8, inViewFirst: 4, inViewLast: 6 }, [4, 5, 6, 2, 3, 7, 8]],
    ["nothing in reach", { first: 0, last: -1, inViewFirst: 0, inViewLast: -1 }, []],
  ])("fills in the items in view first, %s", (_name, reach, order) => {
    expect(inViewFirst(reach)).toEqual(order);
  });
});
