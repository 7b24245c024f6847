import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { cn } from "./cn";
import { Button } from "./button";
import { Badge } from "./badge";
import { Switch } from "./switch";
import { OtpGroup, OtpInput, OtpSlot } from "./otp";

describe("class merging", () => {
  it.each([
    [["h-8 px-2.5", "h-9"], "px-2.5 h-9"],
    [["size-8", "size-12"], "size-12"],
    [["bg-primary text-primary-foreground", "bg-amber-400 text-slate-950"], "bg-amber-400 text-slate-950"],
    [["flex-col-reverse sm:flex-row", "flex-col sm:flex-col"], "flex-col sm:flex-col"],
    [["rounded-lg", false, undefined, "rounded"], "rounded"],
  ])("%j merges to %s", (inputs, expected) => {
    expect(cn(...(inputs as string[]))).toBe(expected);
  });
});

describe("wrappers", () => {
  it("marks roles and variants, and lets the caller's class win", () => {
    render(
      <>
        <Button variant="outline" size="sm" className="h-7 w-full">
          Sync
        </Button>
        <Badge variant="secondary" className="h-4 bg-muted">
          Free
        </Badge>
        <Switch aria-label="s" disabled />
      </>,
    );
    const button = screen.getByRole("button", { name: "Sync" });
    expect(button).toHaveAttribute("data-slot", "button");
    expect(button).toHaveAttribute("data-variant", "outline");
    expect(button).toHaveAttribute("data-size", "sm");
    expect(button.className).toContain("h-7");
    expect(button.className).not.toMatch(/(^| )h-8( |$)/);
    const badge = screen.getByText("Free");
    expect(badge).toHaveAttribute("data-slot", "badge");
    expect(badge.className).toContain("h-4");
    expect(badge.className).not.toMatch(/(^| )h-5( |$)/);
    const sw = screen.getByRole("switch", { name: "s" });
    expect(sw).toHaveAttribute("data-slot", "switch");
    expect(sw).toBeDisabled();
  });

  it("an OtpSlot given size-12 drops its own size", () => {
    render(
      <OtpInput maxLength={4} value="" onChange={() => {}}>
        <OtpGroup>
          <OtpSlot index={0} className="size-12" />
        </OtpGroup>
      </OtpInput>,
    );
    const slot = document.querySelector('[data-slot="input-otp-slot"]')!;
    expect(slot.className).toContain("size-12");
    expect(slot.className).not.toMatch(/(^| )size-8( |$)/);
    expect(document.querySelector(".cn-input-otp")).not.toBeNull();
  });
});
