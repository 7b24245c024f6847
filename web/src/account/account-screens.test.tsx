import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LoginScreen } from "./login-screen";
import { SignUpScreen } from "./signup-screen";
import { OtpScreen } from "./otp-screen";
import { ForgotPasswordScreen } from "./forgot-password-screen";
import { NewPasswordScreen } from "./new-password-screen";
import { deferred, installBridge } from "../test-bridge";
import { loginData } from "../test-data";

const type = (id: string, value: string) => fireEvent.change(document.getElementById(id)!, { target: { value } });
const enter = (id: string) => fireEvent.keyDown(document.getElementById(id)!, { key: "Enter" });

describe("LoginScreen", () => {
  it("refuses blank fields without calling anything", () => {
    const bridge = installBridge({});
    render(<LoginScreen onNavigate={() => {}} onLoginSuccess={() => {}} />);
    type("login-email", "   ");
    type("login-password", "pw");
    enter("login-email");
    expect(screen.getByText("Please enter your email and password.")).toBeInTheDocument();
    expect(bridge.calls).toEqual([]);
  });

  it("sends trimmed texts, shows busy labels on both buttons, and hands over the login data", async () => {
    const answer = deferred<unknown>();
    const bridge = installBridge({ login: () => answer.promise });
    const onLoginSuccess = vi.fn();
    render(<LoginScreen onNavigate={() => {}} onLoginSuccess={onLoginSuccess} />);
    type("login-email", " a@b.example ");
    type("login-password", " pw ");
    enter("login-password");
    await screen.findByText("Signing in…");
    expect(screen.getByText("Opening browser…")).toBeInTheDocument();
    expect(bridge.calls[0].args).toEqual({ username: "a@b.example", password: "pw" });
    const data = loginData([]);
    await act(async () => answer.resolve(data));
    expect(onLoginSuccess).toHaveBeenCalledWith(data);
  });

  it("shows a command's failure text as it comes", async () => {
    installBridge({
      google_login: () => {
        throw "Sign-in timed out — close the browser tab and try again.";
      },
    });
    render(<LoginScreen onNavigate={() => {}} onLoginSuccess={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Continue with Google" }));
    await screen.findByText("Sign-in timed out — close the browser tab and try again.");
  });
});

describe("SignUpScreen", () => {
  it.each([
    ["empty confirmation", "a@b.example", "pw", "", "Please fill in all fields."],
    ["a trailing blank only on one side", "a@b.example", "pw ", "pw", "Passwords do not match."],
  ])("refuses %s", (_name, email, pw, confirm, message) => {
    const bridge = installBridge({});
    render(<SignUpScreen onNavigate={() => {}} onLoginSuccess={() => {}} />);
    type("signup-email", email);
    type("signup-password", pw);
    type("signup-confirm", confirm);
    fireEvent.click(screen.getByRole("button", { name: "Create Account" }));
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(bridge.calls).toEqual([]);
  });

  it("ignores Enter outside the confirmation and moves to the code without a name", async () => {
    const bridge = installBridge({ sign_up: ({ username }) => username });
    const onNavigate = vi.fn();
    render(<SignUpScreen onNavigate={onNavigate} onLoginSuccess={() => {}} />);
    type("signup-email", " new@b.example ");
    type("signup-password", " pw ");
    type("signup-confirm", " pw ");
    enter("signup-email");
    expect(bridge.calls).toEqual([]);
    enter("signup-confirm");
    await waitFor(() =>
      expect(onNavigate).toHaveBeenCalledWith("otp", { email: "new@b.example", otpContext: "sign_up" }),
    );
    expect(bridge.calls[0].args).toEqual({ username: "new@b.example", password: "pw", confirmPassword: "pw" });
  });
});

describe("Google buttons", () => {
  it.each([
    ["LoginScreen", "Continue with Google"],
    ["SignUpScreen", "Sign up with Google"],
  ])("%s hands the account of google_login over and shows its failures as they come", async (which, label) => {
    const Screen = which === "LoginScreen" ? LoginScreen : SignUpScreen;
    const data = loginData([]);
    let failure = "";
    installBridge({
      google_login: () => {
        if (failure) throw failure;
        return data;
      },
    });
    const onLoginSuccess = vi.fn();
    render(<Screen onNavigate={() => {}} onLoginSuccess={onLoginSuccess} />);
    fireEvent.click(screen.getByRole("button", { name: label }));
    await waitFor(() => expect(onLoginSuccess).toHaveBeenCalledWith(data));
    for (failure of ["OAuth state mismatch — possible CSRF.", "Google returned error: access_denied"]) {
      fireEvent.click(await screen.findByRole("button", { name: label }));
      await screen.findByText(failure);
    }
    expect(onLoginSuccess).toHaveBeenCalledTimes(1);
  });
});

describe("OtpScreen", () => {
  it("clears the code after a resend and keeps it after a failed one", async () => {
    let fail = true;
    installBridge({
      resend_otp: () => {
        if (fail) throw "Failed to resend code";
        return null;
      },
    });
    render(<OtpScreen email="" otpContext="forgot_pass" onNavigate={() => {}} onLoginSuccess={() => {}} />);
    expect(screen.getByText("Enter the 4-digit code sent to your email")).toBeInTheDocument();
    const field = document.querySelector<HTMLInputElement>('input[data-slot="input-otp"]')!;
    fireEvent.change(field, { target: { value: "12345" } });
    await waitFor(() => expect(screen.getByRole("button", { name: "Verify Code" })).toBeEnabled());
    expect(field.value).toBe("1234");
    fireEvent.click(screen.getByRole("button", { name: "Resend" }));
    await screen.findByText("Failed to resend code");
    expect(field.value).toBe("1234");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Resend" }));
    await waitFor(() => expect(field.value).toBe(""));
    expect(screen.queryByText("Failed to resend code")).toBeNull();
    expect(screen.getByRole("button", { name: "Verify Code" })).toBeDisabled();
  });

  it.each([
    [
      "a reset code",
      "forgot_pass",
      { isLoginSuccess: false, loginData: null },
      ["reset-password", { email: "me@x.example" }],
    ],
    [
      "a sign-up code whose sign-in failed",
      "sign_up",
      { isLoginSuccess: false, loginData: null },
      ["reset-password", { email: "me@x.example" }],
    ],
    [
      "a success flag without data",
      "sign_up",
      { isLoginSuccess: true, loginData: null },
      ["reset-password", { email: "me@x.example" }],
    ],
  ])("leads %s to the new-password screen", async (_name, context, result, expected) => {
    installBridge({ verify_otp: () => result });
    const onNavigate = vi.fn();
    render(<OtpScreen email="me@x.example" otpContext={context} onNavigate={onNavigate} onLoginSuccess={() => {}} />);
    fireEvent.change(document.querySelector('input[data-slot="input-otp"]')!, { target: { value: "0000" } });
    fireEvent.click(await screen.findByRole("button", { name: "Verify Code" }));
    await waitFor(() => expect(onNavigate).toHaveBeenCalledWith(...expected));
  });

  it.each([
    ["forgot_pass", "forgot-password"],
    ["sign_up", "signup"],
    [undefined, "signup"],
  ])("goes back from context %j to %s", (context, target) => {
    installBridge({});
    const onNavigate = vi.fn();
    render(<OtpScreen email="e" otpContext={context} onNavigate={onNavigate} onLoginSuccess={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "← Back" }));
    expect(onNavigate).toHaveBeenCalledWith(target);
  });
});

describe("reset screens", () => {
  it("asks for an address before sending a reset code", () => {
    const bridge = installBridge({});
    render(<ForgotPasswordScreen onNavigate={() => {}} />);
    enter("forgot-email");
    expect(screen.getByText("Please enter your email address.")).toBeInTheDocument();
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ["blank", "  ", "  ", "Please enter a new password."],
    ["differing blanks", "new ", "new", "Passwords do not match."],
  ])("refuses a %s new password", (_name, pw, confirm, message) => {
    const bridge = installBridge({});
    render(<NewPasswordScreen email="me@x.example" onNavigate={() => {}} />);
    type("reset-password", pw);
    type("reset-confirm", confirm);
    enter("reset-confirm");
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(bridge.calls).toEqual([]);
  });
});
